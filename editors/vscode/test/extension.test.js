// Tests of the extension's client (extension.js) against stand-ins for
// the VS Code API and the language client: which program it starts for
// which settings, never through a shell, and not in an untrusted
// workspace.
'use strict';

const Module = require('module');
const os = require('os');
const path = require('path');
const test = require('node:test');
const assert = require('node:assert/strict');

// The stand-ins, set up per test.
let settings = {};
let trusted = true;
let started = [];
let messages = [];
let failStart = false;

const vscodeStub = {
  workspace: {
    getConfiguration: (section) => ({ get: (key) => settings[`${section}.${key}`] }),
    get isTrusted() { return trusted; },
    createFileSystemWatcher: (glob) => ({ glob }),
    onDidGrantWorkspaceTrust: () => ({ dispose() {} }),
    onDidChangeConfiguration: () => ({ dispose() {} }),
  },
  window: { showErrorMessage: (text) => messages.push(text) },
  commands: { registerCommand: () => ({ dispose() {} }) },
};

class LanguageClientStub {
  constructor(id, name, serverOptions, clientOptions) {
    Object.assign(this, { id, name, serverOptions, clientOptions });
  }
  async start() {
    if (failStart)
      throw new Error('spawn nosuch ENOENT');
    started.push(this);
  }
  async stop() {}
}

const stubs = {
  vscode: vscodeStub,
  'vscode-languageclient/node': { LanguageClient: LanguageClientStub, TransportKind: { stdio: 0 } },
};
const originalLoad = Module._load;
Module._load = function (request, parent, isMain) {
  if (Object.prototype.hasOwnProperty.call(stubs, request))
    return stubs[request];
  return originalLoad.call(this, request, parent, isMain);
};
const extension = require('../extension.js');

async function activateWith(values, { trust = true, fail = false } = {}) {
  settings = values;
  trusted = trust;
  failStart = fail;
  started = [];
  messages = [];
  const context = { subscriptions: [] };
  await extension.activate(context);
  await extension.deactivate();
  return context;
}

test('starts the server named by the settings, without a shell', async (t) => {
  const cases = [
    [{ 'vesk.server.path': 'orlnls' }, 'orlnls', []],
    [{ 'vesk.server.path': '/opt/vesk/orlnls', 'vesk.server.args': ['--log', 'x y'] },
      '/opt/vesk/orlnls', ['--log', 'x y']],
    [{ 'vesk.server.path': '  ~/vesk/build/orlnls ' }, path.join(os.homedir(), 'vesk/build/orlnls'), []],
    [{ 'vesk.server.path': '/tmp/a; rm -rf b' }, '/tmp/a; rm -rf b', []],
  ];
  for (const [values, command, args] of cases) {
    await t.test(values['vesk.server.path'], async () => {
      await activateWith(values);
      assert.equal(started.length, 1);
      const run = started[0].serverOptions.run;
      assert.equal(run.command, command);
      assert.deepEqual(run.args, args);
      assert.equal(run.options.shell, false);
      assert.deepEqual(started[0].clientOptions.documentSelector, [{ language: 'vesk' }]);
    });
  }
});

test('no server when the path is empty or the workspace is not trusted', async () => {
  await activateWith({ 'vesk.server.path': '' });
  assert.equal(started.length, 0);
  await activateWith({ 'vesk.server.path': 'orlnls' }, { trust: false });
  assert.equal(started.length, 0);
});

test('a server that cannot be started is reported, not thrown', async () => {
  await activateWith({ 'vesk.server.path': 'nosuch' }, { fail: true });
  assert.equal(started.length, 0);
  assert.equal(messages.length, 1);
  assert.match(messages[0], /"nosuch" could not be started.*vesk\.server\.path/);
});

test('the manifest keeps the server settings out of the workspace', () => {
  const manifest = require('../package.json');
  const props = manifest.contributes.configuration.properties;
  assert.equal(props['vesk.server.path'].scope, 'machine');
  assert.equal(props['vesk.server.args'].scope, 'machine');
  assert.deepEqual(manifest.capabilities.untrustedWorkspaces.restrictedConfigurations.sort(),
    ['vesk.server.args', 'vesk.server.path']);
  const language = manifest.contributes.languages.find((l) => l.id === 'vesk');
  assert.deepEqual(language.extensions, ['.vsk', '.inc']);
  const grammar = manifest.contributes.grammars.find((g) => g.language === 'vesk');
  assert.equal(grammar.scopeName, 'source.vesk');
  assert.equal(require(path.join('..', grammar.path)).scopeName, 'source.vesk');
});

test('the language configuration knows the comments, brackets and quotes', () => {
  const config = require('../language-configuration.json');
  assert.equal(config.comments.lineComment, '//');
  assert.deepEqual(config.comments.blockComment, ['/*', '*/']);
  const pairs = config.autoClosingPairs.map((p) => p.open + p.close);
  for (const pair of ['{}', '[]', '()', '""', "''"])
    assert.ok(pairs.includes(pair), pair);
});

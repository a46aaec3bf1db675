// The Vesk extension: starts the language server orlnls for Vesk files
// (diagnostics as you type, hover, go to definition, outline, completion,
// signature help), talking to it over its standard input and output.
// Highlighting comes from the grammar alone and works without the server.
'use strict';

const os = require('os');
const path = require('path');
const vscode = require('vscode');
const { LanguageClient, TransportKind } = require('vscode-languageclient/node');

let client = null;

// The server program from the setting "vesk.server.path": a name looked up
// on PATH, or a path ("~/" is the home folder). The setting is read from
// the user's own settings only (it is machine-scoped), so that a folder
// opened in the editor cannot choose a program to run.
function serverCommand() {
  const config = vscode.workspace.getConfiguration('vesk');
  let command = (config.get('server.path') || '').trim();
  if (command === '')
    return null;
  if (command === '~' || command.startsWith('~/'))
    command = path.join(os.homedir(), command.slice(1));
  const args = config.get('server.args') || [];
  return { command, args: args.map(String) };
}

async function start(context) {
  const server = serverCommand();
  if (server === null)
    return;
  if (!vscode.workspace.isTrusted)
    return; // started once the workspace is trusted
  const executable = {
    command: server.command,
    args: server.args,
    transport: TransportKind.stdio,
    // No shell: the path and the arguments are passed as they are.
    options: { shell: false },
  };
  client = new LanguageClient('vesk', 'Vesk language server', { run: executable, debug: executable }, {
    documentSelector: [{ language: 'vesk' }],
    synchronize: {
      fileEvents: vscode.workspace.createFileSystemWatcher('**/{vesk.json,*.inc,*.vsk}'),
    },
  });
  try {
    await client.start();
  } catch (error) {
    client = null;
    vscode.window.showErrorMessage(
      `The Vesk language server "${server.command}" could not be started: ${error.message || error}. ` +
      'Set "vesk.server.path" to the orlnls program.');
  }
}

async function stop() {
  if (client !== null) {
    const running = client;
    client = null;
    await running.stop();
  }
}

function activate(context) {
  context.subscriptions.push(vscode.workspace.onDidGrantWorkspaceTrust(() => start(context)));
  context.subscriptions.push(vscode.workspace.onDidChangeConfiguration(async (event) => {
    if (event.affectsConfiguration('vesk.server')) {
      await stop();
      await start(context);
    }
  }));
  context.subscriptions.push(vscode.commands.registerCommand('vesk.restartServer', async () => {
    await stop();
    await start(context);
  }));
  return start(context);
}

function deactivate() {
  return stop();
}

module.exports = { activate, deactivate, serverCommand };

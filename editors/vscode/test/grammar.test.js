// Tests of the TextMate grammar of Vesk, tokenized as VS Code does it
// (vscode-textmate with the Oniguruma regular expressions of
// vscode-oniguruma): a table of tricky lines with the scopes their parts
// must (or must not) get, and the examples and shipped include files, which
// must come out without a single invalid token and with every region
// closed.
//
//   node test/grammar.test.js     (exit status 77: the npm packages are missing)
'use strict';

const fs = require('fs');
const path = require('path');

const SKIP = 77;
let textmate, oniguruma;
try {
  textmate = require('vscode-textmate');
  oniguruma = require('vscode-oniguruma');
} catch (e) {
  console.log('SKIP: vscode-textmate or vscode-oniguruma is not installed ' +
    '(npm ci --prefix editors/vscode)');
  process.exit(SKIP);
}
const test = require('node:test');
const assert = require('node:assert/strict');

const here = path.join(__dirname, '..');
const repo = path.join(here, '..', '..');
const grammarPath = path.join(here, 'syntaxes', 'vesk.tmLanguage.json');

let grammarPromise = null;
function loadGrammar() {
  if (grammarPromise === null) {
    grammarPromise = (async () => {
      const wasm = fs.readFileSync(require.resolve('vscode-oniguruma/release/onig.wasm')).buffer;
      await oniguruma.loadWASM(wasm);
      const registry = new textmate.Registry({
        onigLib: Promise.resolve({
          createOnigScanner: (sources) => new oniguruma.OnigScanner(sources),
          createOnigString: (text) => new oniguruma.OnigString(text),
        }),
        loadGrammar: async (scopeName) => scopeName === 'source.vesk'
          ? textmate.parseRawGrammar(fs.readFileSync(grammarPath, 'utf8'), grammarPath)
          : null,
      });
      return registry.loadGrammar('source.vesk');
    })();
  }
  return grammarPromise;
}

// Tokenizes a text of one or more lines: a list of tokens, each with its
// text, its offset in the whole text and its scopes; and the rule stack
// after the last line.
async function tokenize(text) {
  const grammar = await loadGrammar();
  let stack = textmate.INITIAL;
  const tokens = [];
  let offset = 0;
  for (const line of text.split('\n')) {
    const result = grammar.tokenizeLine(line, stack);
    for (const t of result.tokens) {
      tokens.push({
        text: line.substring(t.startIndex, t.endIndex),
        start: offset + t.startIndex,
        end: offset + t.endIndex,
        scopes: t.scopes,
      });
    }
    stack = result.ruleStack;
    offset += line.length + 1;
  }
  return { tokens, stack };
}

const hasScope = (scopes, wanted) => scopes.some((s) => s === wanted || s.startsWith(wanted + '.'));

// Checks one expectation, and returns where it was found: the next
// occurrence of `part` in `text` (from `from` on) is covered by tokens that all carry `scope` (a scope name or its
// start, such as "string.quoted.double"), or, with "!scope", that none does.
function expectPart(text, tokens, from, part, scope) {
  const at = text.indexOf(part, from);
  assert.notEqual(at, -1, `"${part}" is not in the line`);
  const covering = tokens.filter((t) => t.end > at && t.start < at + part.length);
  const negated = scope.startsWith('!');
  const name = negated ? scope.slice(1) : scope;
  for (const t of covering) {
    const found = hasScope(t.scopes, name);
    assert.equal(found, !negated,
      `"${part}" (token "${t.text}") ${negated ? 'must not have' : 'lacks'} ${name}: ${t.scopes.join(' ')}`);
  }
  return at;
}

// Tricky lines and what their parts must be. Each expectation is
// [part, scope]; parts are found left to right.
const TABLE = [
  // Strings with the escape character "^".
  ['print("a^"b");', [['"a^"b"', 'string.quoted.double'], ['^"', 'constant.character.escape'],
    [');', '!string']]],
  ['print("50%% ^n, %d and %-5.2s^t");', [['%%', 'constant.other.placeholder'],
    ['^n', 'constant.character.escape'], ['%d', 'constant.other.placeholder'],
    ['%-5.2s', 'constant.other.placeholder'], ['^t', 'constant.character.escape']]],
  ['print("^x41;^65;^^^e");', [['^x41;', 'constant.character.escape'],
    ['^65;', 'constant.character.escape'], ['^^', 'constant.character.escape'],
    ['^e', 'constant.character.escape']]],
  ['print("bad ^q here");', [['^q', 'invalid.illegal.unknown-escape'], ['here', 'string.quoted.double']]],
  ['print("a\\nb");', [['\\n', '!constant.character.escape'], ['\\n', 'string.quoted.double']]],
  // Packed and raw strings.
  ['print(!"packed ^t");', [['!"', 'string.quoted.double.packed'], ['^t', 'constant.character.escape'],
    [')', '!string']]],
  ['print(^"raw ^n stays");', [['^"', 'string.quoted.double.raw'], ['^n', '!constant.character.escape'],
    ['stays"', 'string.quoted.double.raw'], [');', '!string']]],
  ['print(^"ends here^"); x = 1;', [['here^"', 'string.quoted.double.raw'], ['x', '!string']]],
  ['a = !^"one"; b = ^!"two";', [['!^"one"', 'string.quoted.double.raw.packed'],
    ['b', '!string'], ['^!"two"', 'string.quoted.double.raw.packed']]],
  // A string ends at the end of its line, unless a backslash joins the next.
  ['print("open\nnew x;', [['"open', 'string.quoted.double'], ['new', 'storage.type'],
    ['new', '!string']]],
  ['print("first \\\n  second");\nnew y;', [['second', 'string.quoted.double'], ['new', 'storage.type']]],
  // Character constants.
  ["new c = 'a', d = '^n', e = '^'', f = '\"', g = '/';",
    [["'a'", 'constant.character'], ["'^n'", 'constant.character'], ['^n', 'constant.character.escape'],
      ["'^''", 'constant.character'], ["'\"'", 'constant.character'], ["'/'", 'constant.character'],
      [';', '!comment']]],
  // Comments and strings do not start inside each other.
  ['new s[] = "// not a comment /* nor this */";', [['// not a comment', 'string'],
    ['// not a comment', '!comment'], ['/* nor this */', '!comment']]],
  ['x = 1; // a comment "not a string"', [['// a comment', 'comment.line.double-slash'],
    ['"not a string"', '!string']]],
  ['/* block */ new x;', [['/* block */', 'comment.block'], ['new', 'storage.type']]],
  ['/* one\n   two */ new z;', [['two */', 'comment.block'], ['new', '!comment']]],
  // Documentation comments, with the markup the report reads.
  ['/** Greets. <param name="who">the name</param> */', [['Greets.', 'comment.block.documentation'],
    ['param', 'entity.name.tag.documentation'], ['name', 'entity.other.attribute-name.documentation'],
    ['"who"', 'string.quoted.documentation'], ['the name', 'comment.block.documentation']]],
  ['/**\n *  Spans lines.\n */ new w;', [['Spans lines.', 'comment.block.documentation'],
    ['new', '!comment']]],
  ['/**x not doc */', [['not doc', 'comment.block'], ['not doc', '!comment.block.documentation']]],
  ['/**/ new v;', [['/**/', '!comment.block.documentation'], ['new', 'storage.type']]],
  ['/// A doc line', [['A doc line', 'comment.line.triple-slash.documentation']]],
  ['///x an ordinary comment', [['an ordinary', 'comment.line.double-slash'],
    ['an ordinary', '!comment.line.triple-slash']]],
  // Numbers.
  ['x = 0b1010_1 + 0x_ff + 0xDEAD + 1_000 + 1.5 + 3.0e-2 + 0b;',
    [['0b1010_1', 'constant.numeric.binary'], ['0x_ff', 'constant.numeric.hex'],
      ['0xDEAD', 'constant.numeric.hex'], ['1_000', 'constant.numeric.decimal'],
      ['1.5', 'constant.numeric.rational'], ['3.0e-2', 'constant.numeric.rational'],
      ['0b', 'constant.numeric.binary']]],
  ['x = 123abc + 0x1G + 0b12 + 0X10;', [['123abc', '!constant.numeric'], ['0x1G', '!constant.numeric'],
    ['0b12', '!constant.numeric'], ['0X10', '!constant.numeric']]],
  ['x = 1.5e + 2.5E3;', [['1.5', '!constant.numeric'], ['2.5', 'constant.numeric.rational'],
    ['E3', '!constant.numeric']]],
  ['for (new i = 0; i < 10; i++) {}', [['0', 'constant.numeric.decimal'], ['<', 'keyword.operator.comparison'],
    ['10', 'constant.numeric.decimal'], ['++', 'keyword.operator.increment-decrement']]],
  // Tags.
  ['new Float:f = Float:3.5, bool:ok = _:x;', [['Float', 'storage.type.tag'], [':', 'punctuation.separator.tag'],
    ['Float', 'storage.type.tag'], ['3.5', 'constant.numeric.rational'], ['bool', 'storage.type.tag'],
    ['_', 'storage.type.tag']]],
  ['describe({Meter, Second}:value, a::b)', [['Meter', 'storage.type.tag'], ['Second', 'storage.type.tag'],
    ['value', '!storage.type.tag'], ['a', '!storage.type.tag'], ['::', 'punctuation.separator.scope']]],
  ['Command:lookup(const word[])', [['Command', 'storage.type.tag'], ['lookup', 'entity.name.function'],
    ['const', 'storage.type']]],
  ['    case CMD_ADD: total += amount;', [['case', 'keyword.control'], ['+=', 'keyword.operator.assignment.compound']]],
  ['    default: return 0;', [['default', 'keyword.control'], ['default', '!storage.type.tag'],
    ['return', 'keyword.control']]],
  // Functions.
  ['public Greet(const who[])', [['public', 'storage.modifier'], ['Greet', 'entity.name.function'],
    ['Greet', '!entity.name.function.call'], ['const', 'storage.type']]],
  ['native printf(const format[], {bool, _}:...);', [['native', 'storage.modifier'],
    ['printf', 'entity.name.function'], ['bool', 'storage.type.tag'], ['...', 'keyword.operator.ellipsis']]],
  ['    printf("%d", sizeof words + tagof(x));', [['printf', 'entity.name.function.call'],
    ['sizeof', 'keyword.operator.word'], ['tagof', 'keyword.operator.word'], ['tagof', '!entity.name.function']]],
  ['if (x) print("y"); while (true) {}', [['if', 'keyword.control'], ['if', '!entity.name.function'],
    ['print', 'entity.name.function.call'], ['while', 'keyword.control'], ['true', 'constant.language']]],
  ['Money:operator+(Money:a, Money:b)', [['Money', 'storage.type.tag'], ['operator', 'storage.type.operator'],
    ['+', 'entity.name.function.operator']]],
  ['y = a >>> 1 || b && !c; x >>>= 2;', [['>>>', 'keyword.operator.bitwise.shift'],
    ['||', 'keyword.operator.logical'], ['&&', 'keyword.operator.logical'],
    ['>>>=', 'keyword.operator.assignment.compound']]],
  ['new s = EOS, m = cellmax;', [['EOS', 'constant.language'], ['cellmax', 'constant.language']]],
  // Directives.
  ['#include <console>', [['#include', 'keyword.control.directive.include'],
    ['<console>', 'string.quoted.other.lt-gt.include']]],
  ['  #include "scores.inc" // the table', [['#include', 'keyword.control.directive.include'],
    ['"scores.inc"', 'string.quoted.double.include'], ['// the table', 'comment.line']]],
  ['#tryinclude <maybe>', [['#tryinclude', 'keyword.control.directive.include']]],
  ['#includes <x>', [['#includes', '!keyword.control.directive'], ['#includes', 'invalid.illegal.directive']]],
  ['# define X 1', [['#', 'invalid.illegal.directive']]],
  ['#define MAX_PLAYERS 32', [['#define', 'keyword.control.directive.define'],
    ['MAX_PLAYERS', 'entity.name.function.preprocessor'], ['32', 'constant.numeric.decimal']]],
  ['#define MSG "hi^n" // greeting', [['"hi^n"', 'string.quoted.double'], ['^n', 'constant.character.escape'],
    ['// greeting', 'comment.line']]],
  ['#define SUM(%1,%2) %1 + \\\n    %2\nnew q;', [['#define', 'keyword.control.directive.define'],
    ['%2', 'meta.preprocessor'], ['new', '!meta.preprocessor'], ['new', 'storage.type']]],
  ['#if defined _console_included', [['#if', 'keyword.control.directive.conditional'],
    ['defined', 'keyword.operator.word']]],
  ['  #endinput', [['#endinput', 'keyword.control.directive.conditional']]],
  ['#elseif cellbits == 64', [['#elseif', 'keyword.control.directive.conditional'],
    ['cellbits', 'constant.language'], ['64', 'constant.numeric']]],
  ['#pragma rational Float(3)', [['#pragma', 'keyword.control.directive.pragma'],
    ['rational', 'keyword.other.pragma'], ['3', 'constant.numeric']]],
  ['#pragma semicolon 1', [['semicolon', 'keyword.other.pragma'], ['1', 'constant.numeric']]],
  ['#pragma nosuch 1', [['nosuch', 'invalid.illegal.unknown-pragma']]],
  ['#emit load.pri 5', [['#emit', 'keyword.control.directive.emit'], ['load.pri', 'support.function.mnemonic'],
    ['5', 'constant.numeric']]],
  ['#error Not for this host // why', [['Not for this host', 'string.unquoted.error'], ['// why', 'comment.line']]],
  ['#line 100', [['#line', 'keyword.control.directive.line'], ['100', 'constant.numeric']]],
  // States and automata.
  ['public OnButton() <door:closed, door:closing>', [['OnButton', 'entity.name.function'],
    ['<', 'punctuation.definition.state-list.begin'], ['door', 'entity.name.type.automaton'],
    ['closed', 'entity.name.label.state'], ['door', 'entity.name.type.automaton'],
    ['closing', 'entity.name.label.state'], ['>', 'punctuation.definition.state-list.end']]],
  ['on_tick() <>              // the fallback', [['<>', 'meta.state-list'], ['// the fallback', 'comment']]],
  ['entry() <idle>   { print("[idle]^n"); }', [['idle', 'entity.name.label.state'], ['[idle]', 'string'],
    ['^n', 'constant.character.escape']]],
  ['        state door:opening;', [['state', 'keyword.control.state'], ['door', 'entity.name.type.automaton'],
    [':', 'punctuation.separator.automaton'], ['opening', 'entity.name.label.state']]],
  ['    state (ticks > 3) idle;', [['state', 'keyword.control.state'], ['ticks', '!entity.name.label.state'],
    ['3', 'constant.numeric'], ['idle', 'entity.name.label.state']]],
  ['x = (a) < b;', [['<', 'keyword.operator.comparison'], ['<', '!meta.state-list']]],
  // The escape character set by "#pragma ctrlchar", and set back.
  ["#pragma ctrlchar '\\'\nprint(\"a\\n^n\\\"\");\nprint(\\\"raw\\n\");\nnew k = '\\t';\n#pragma ctrlchar\nprint(\"b^n\\n\");",
    [["'\\'", 'constant.character'], ['\\n', 'constant.character.escape'], ['^n', '!constant.character.escape'],
      ['\\"', 'constant.character.escape'], ['\\"raw', 'string.quoted.double.raw'],
      ['\\n', '!constant.character.escape'], ["'\\t'", 'constant.character'],
      ['#pragma', 'keyword.control.directive.pragma'], ['^n', 'constant.character.escape'],
      ['\\n', '!constant.character.escape']]],
  ['#pragma ctrlchar 92\nprint("x\\ty");\n#pragma ctrlchar 0x5e\nprint("x^ty");',
    [['\\t', 'constant.character.escape'], ['0x5e', 'constant.numeric.hex'], ['^t', 'constant.character.escape']]],
];

test('the committed grammar is the one generate.js makes', () => {
  const { grammar } = require('../syntaxes/generate.js');
  assert.equal(fs.readFileSync(grammarPath, 'utf8'), JSON.stringify(grammar(), null, 2) + '\n',
    'run: node editors/vscode/syntaxes/generate.js');
});

test('tricky lines get their scopes', async (t) => {
  for (const [text, expectations] of TABLE) {
    await t.test(text.split('\n')[0], async () => {
      const { tokens } = await tokenize(text);
      // Each part is looked for from where the one before it starts, so
      // that a part may lie inside the one before, and the same part twice
      // in a row is the same occurrence.
      let from = 0;
      for (const [part, scope] of expectations)
        from = expectPart(text, tokens, from, part, scope);
    });
  }
});

// Files that must tokenize cleanly: every example and shipped include file.
function sourceFiles() {
  const files = [];
  for (const dir of ['examples', 'include'])
    for (const name of fs.readdirSync(path.join(repo, dir)).sort())
      if (/\.(vsk|inc)$/.test(name))
        files.push(path.join(repo, dir, name));
  return files;
}

test('the examples and include files tokenize without an invalid token', async (t) => {
  const files = sourceFiles();
  assert.ok(files.length >= 5, 'examples found');
  for (const file of files) {
    await t.test(path.relative(repo, file), async () => {
      const text = fs.readFileSync(file, 'utf8');
      const { tokens, stack } = await tokenize(text);
      for (const tk of tokens)
        assert.ok(!tk.scopes.some((s) => s.startsWith('invalid')),
          `invalid token "${tk.text}" at offset ${tk.start}: ${tk.scopes.join(' ')}`);
      // Every comment, string and directive region ends in the file.
      const atEnd = await tokenize(text + '\nnew endmark;');
      const last = atEnd.tokens.find((tk) => tk.text === 'new' && tk.start > text.length);
      assert.deepEqual(last.scopes, ['source.vesk', 'storage.type.vesk']);
      assert.ok(stack);

      // Line by line, what each kind of line must hold.
      const lines = text.split('\n');
      let offset = 0;
      for (const line of lines) {
        const on = tokens.filter((tk) => tk.start >= offset && tk.end <= offset + line.length);
        const scopesAt = (i) => (on.find((tk) => tk.start <= offset + i && tk.end > offset + i) || { scopes: [] }).scopes;
        const directive = /^\s*#(include|define|if|endif|else|endinput|pragma)\b/.exec(line);
        if (directive && !hasScope(scopesAt(0), 'comment'))
          assert.ok(hasScope(scopesAt(line.indexOf('#')), 'keyword.control.directive'), `directive: ${line}`);
        const doc = line.indexOf('/// ');
        if (doc >= 0 && !hasScope(scopesAt(doc), 'string'))
          assert.ok(hasScope(scopesAt(doc + 4), 'comment.line.triple-slash.documentation'), `doc line: ${line}`);
        const states = /\)\s*<([A-Za-z_:, ]*)>/.exec(line);
        if (states && /^[A-Za-z]/.test(line))
          assert.ok(hasScope(scopesAt(states.index + states[0].indexOf('<')), 'meta.state-list'), `states: ${line}`);
        const call = /^\s+(print|printf)\(/.exec(line);
        if (call && !hasScope(scopesAt(0), 'comment'))
          assert.ok(hasScope(scopesAt(line.indexOf(call[1])), 'entity.name.function.call'), `call: ${line}`);
        // A string that opens on a line of an example closes on it.
        for (const tk of on)
          if (hasScope(tk.scopes, 'punctuation.definition.string.begin') && !hasScope(tk.scopes, 'comment')) {
            const closed = on.some((o) => o.start > tk.start && hasScope(o.scopes, 'punctuation.definition.string.end'));
            assert.ok(closed, `string closes: ${line}`);
          }
        offset += line.length + 1;
      }
    });
  }
});

test('documentation comments of the examples are documentation', async () => {
  const text = fs.readFileSync(path.join(repo, 'examples', 'commands.vsk'), 'utf8');
  const { tokens } = await tokenize(text);
  for (const part of ['Runs one command.', 'the command word, such as "add"', 'The running total'])
    expectPart(text, tokens, 0, part, 'comment');
  expectPart(text, tokens, text.indexOf('/** Runs one command.'), 'Runs one command.', 'comment.block.documentation');
  expectPart(text, tokens, 0, 'The running total', 'comment.line.triple-slash.documentation');
  expectPart(text, tokens, text.indexOf('<param'), 'param', 'entity.name.tag.documentation');
});

#!/usr/bin/env node
// Writes vesk.tmLanguage.json, the TextMate grammar of Vesk, beside this
// file. The grammar is made here, from the word lists below, because the
// escape character of strings is a setting: "^" by default, and "\" after
// "#pragma ctrlchar '\'" (or 92, 0x5c) up to the next "#pragma ctrlchar".
// Every rule that reads a string, a character constant or a directive
// whose text may hold them exists once per escape character.
//
//   node generate.js          write the grammar
//   node generate.js --check  exit 1 when the written grammar is out of date
'use strict';

const fs = require('fs');
const path = require('path');

// A name as the lexer reads it: a letter, "_" or "@", then letters, digits,
// "_" and "@".
const NAME = '[A-Za-z_@][A-Za-z0-9_@]*';
// What may not follow a word for it to be a reserved word or a number.
const NOT_ALNUM = '(?![A-Za-z0-9_@])';
const NOT_AFTER_ALNUM = '(?<![A-Za-z0-9_@])';

const words = (list) => `${NOT_AFTER_ALNUM}(?:${list.join('|')})${NOT_ALNUM}`;

// Reserved words by their role.
const CONTROL = ['if', 'else', 'for', 'while', 'do', 'switch', 'case', 'default', 'break',
  'continue', 'return', 'goto', 'sleep', 'exit', 'assert'];
const STORAGE_TYPE = ['new', 'const', 'enum', 'char', 'operator'];
const STORAGE_MODIFIER = ['public', 'static', 'stock', 'native', 'forward'];
const OPERATOR_WORDS = ['sizeof', 'tagof', 'defined'];
const RESERVED = [...CONTROL, ...STORAGE_TYPE, ...STORAGE_MODIFIER, ...OPERATOR_WORDS, 'state'];
// Constants every program sees.
const PREDEFINED = ['true', 'false', 'EOS', 'cellbits', 'cellmax', 'cellmin', 'charbits',
  'charmin', 'charmax', 'ucharmax', '__Vesk', 'debug'];
// Directives that take an expression, and those that take nothing.
const EXPR_DIRECTIVES = ['if', 'elseif', 'assert'];
const BARE_DIRECTIVES = ['else', 'endif', 'endinput', 'endscript'];
// The pragmas.
const PRAGMAS = ['ixolimit', 'codepage', 'compress', 'ctrlchar', 'dynamic', 'library', 'pack',
  'rational', 'semicolon', 'tabsize', 'align', 'unused'];

// A line end that does not continue on the next line (a backslash at the
// end joins the next line). The tokenizer sees each line with its "\n", so
// the end of the text after it must not count either.
const LINE_END = '(?<!\\\\)(?<!\\\\\\n)$';

// ---- rules that do not depend on the escape character ----

const common = {
  comments: {
    patterns: [
      {
        // "/**" followed by a blank or the line end; "/**x" is an ordinary
        // comment.
        name: 'comment.block.documentation.vesk',
        begin: '/\\*\\*(?=\\s|$)',
        end: '\\*/',
        beginCaptures: { 0: { name: 'punctuation.definition.comment.begin.vesk' } },
        endCaptures: { 0: { name: 'punctuation.definition.comment.end.vesk' } },
        patterns: [{ include: '#doc-markup' }],
      },
      {
        name: 'comment.block.vesk',
        begin: '/\\*',
        end: '\\*/',
        beginCaptures: { 0: { name: 'punctuation.definition.comment.begin.vesk' } },
        endCaptures: { 0: { name: 'punctuation.definition.comment.end.vesk' } },
      },
      {
        name: 'comment.line.triple-slash.documentation.vesk',
        begin: '///(?=\\s|$)',
        end: '$',
        beginCaptures: { 0: { name: 'punctuation.definition.comment.vesk' } },
        patterns: [{ include: '#doc-markup' }],
      },
      {
        name: 'comment.line.double-slash.vesk',
        begin: '//',
        end: '$',
        beginCaptures: { 0: { name: 'punctuation.definition.comment.vesk' } },
      },
    ],
  },
  // The XML elements of documentation comments, such as
  // <param name="who">...</param>, which the report reads.
  'doc-markup': {
    patterns: [
      {
        name: 'meta.tag.documentation.vesk',
        match: '(</?)([A-Za-z][A-Za-z0-9_]*)((?:\\s+[A-Za-z][A-Za-z0-9_]*\\s*=\\s*(?:"[^"]*"|\'[^\']*\'|[^\\s>]+))*)\\s*(/?>)',
        captures: {
          1: { name: 'punctuation.definition.tag.begin.vesk' },
          2: { name: 'entity.name.tag.documentation.vesk' },
          3: { patterns: [{ include: '#doc-attribute' }] },
          4: { name: 'punctuation.definition.tag.end.vesk' },
        },
      },
    ],
  },
  'doc-attribute': {
    patterns: [
      {
        match: '([A-Za-z][A-Za-z0-9_]*)\\s*(=)\\s*("[^"]*"|\'[^\']*\'|[^\\s>]+)',
        captures: {
          1: { name: 'entity.other.attribute-name.documentation.vesk' },
          2: { name: 'punctuation.separator.key-value.vesk' },
          3: { name: 'string.quoted.documentation.vesk' },
        },
      },
    ],
  },
  numbers: {
    patterns: [
      // "0b" and "0x" are prefixes in lower case only; "_" separates
      // digits; a number is never followed by a letter, digit, "_" or "@".
      { name: 'constant.numeric.binary.vesk', match: `${NOT_AFTER_ALNUM}0b[01_]*${NOT_ALNUM}` },
      { name: 'constant.numeric.hex.vesk', match: `${NOT_AFTER_ALNUM}0x[0-9A-Fa-f_]*${NOT_ALNUM}` },
      {
        // A rational: digits, ".", at least one digit, and an exponent
        // with a lower-case "e"; "1.5e" without its digits is no number.
        name: 'constant.numeric.rational.vesk',
        match: `${NOT_AFTER_ALNUM}[0-9][0-9_]*\\.[0-9][0-9_]*(?:e-?[0-9]+|(?!e))`,
      },
      {
        name: 'constant.numeric.decimal.vesk',
        match: `${NOT_AFTER_ALNUM}[0-9][0-9_]*(?![A-Za-z0-9_@]|\\.[0-9])`,
      },
    ],
  },
  // The states a function implementation is valid in, after its header:
  // <automaton:state, state>, and <> for the fallback.
  'state-list': {
    name: 'meta.state-list.vesk',
    begin: `(?<=\\))\\s*(<)(?=\\s*(?:${NAME}\\s*(?::\\s*${NAME}\\s*)?(?:,\\s*${NAME}\\s*(?::\\s*${NAME}\\s*)?)*)?>)`,
    end: '>',
    beginCaptures: { 1: { name: 'punctuation.definition.state-list.begin.vesk' } },
    endCaptures: { 0: { name: 'punctuation.definition.state-list.end.vesk' } },
    patterns: [
      { include: '#state-name' },
      { name: 'punctuation.separator.comma.vesk', match: ',' },
    ],
  },
  'state-name': {
    patterns: [
      {
        match: `(${NAME})\\s*(:)(?!:)\\s*(${NAME})`,
        captures: {
          1: { name: 'entity.name.type.automaton.vesk' },
          2: { name: 'punctuation.separator.automaton.vesk' },
          3: { name: 'entity.name.label.state.vesk' },
        },
      },
      { match: NAME, name: 'entity.name.label.state.vesk' },
    ],
  },
  // state automaton:state; and state (condition) state;
  'state-statement': {
    match: `${NOT_AFTER_ALNUM}(state)${NOT_ALNUM}\\s*(?:(\\((?:[^()]|\\([^()]*\\))*\\))\\s*)?(?:(${NAME})\\s*(:)(?!:)\\s*)?(${NAME})?`,
    captures: {
      1: { name: 'keyword.control.state.vesk' },
      2: { patterns: [{ include: '$self' }] },
      3: { name: 'entity.name.type.automaton.vesk' },
      4: { name: 'punctuation.separator.automaton.vesk' },
      5: { name: 'entity.name.label.state.vesk' },
    },
  },
  keywords: {
    patterns: [
      {
        // operator+ and friends: the operator is the function's name.
        match: `${NOT_AFTER_ALNUM}(operator)\\s*(\\+\\+|--|==|!=|<=|>=|[-+*/%<>!~=])`,
        captures: {
          1: { name: 'storage.type.operator.vesk' },
          2: { name: 'entity.name.function.operator.vesk' },
        },
      },
      { name: 'keyword.control.vesk', match: words(CONTROL) },
      { name: 'storage.type.vesk', match: words(STORAGE_TYPE) },
      { name: 'storage.modifier.vesk', match: words(STORAGE_MODIFIER) },
      { name: 'keyword.operator.word.vesk', match: words(OPERATOR_WORDS) },
      { name: 'constant.language.vesk', match: words(PREDEFINED) },
    ],
  },
  // A tag: a name directly followed by one ":" (Float:, bool:, _:), or a
  // list of tags in braces ({Float, _}:).
  tags: {
    patterns: [
      {
        match: `(\\{)(\\s*${NAME}\\s*(?:,\\s*${NAME}\\s*)*)(\\})(:)(?!:)`,
        captures: {
          1: { name: 'punctuation.definition.tag-list.begin.vesk' },
          2: { patterns: [{ match: NAME, name: 'storage.type.tag.vesk' },
            { match: ',', name: 'punctuation.separator.comma.vesk' }] },
          3: { name: 'punctuation.definition.tag-list.end.vesk' },
          4: { name: 'punctuation.separator.tag.vesk' },
        },
      },
      {
        match: `${NOT_AFTER_ALNUM}(${NAME})(:)(?!:)`,
        captures: {
          1: { name: 'storage.type.tag.vesk' },
          2: { name: 'punctuation.separator.tag.vesk' },
        },
      },
    ],
  },
  // A definition or declaration: the name at the start of a line, after
  // the storage words and a result tag.
  'function-definition': {
    match: `^((?:(?:public|static|stock|native|forward)\\s+)*)(?:(${NAME})(:)(?!:))?(?!${words(RESERVED)})(${NAME})(?=\\s*\\()`,
    captures: {
      1: { patterns: [{ include: '#keywords' }] },
      2: { name: 'storage.type.tag.vesk' },
      3: { name: 'punctuation.separator.tag.vesk' },
      4: { name: 'entity.name.function.vesk' },
    },
  },
  'function-call': {
    match: `(?!${words(RESERVED)})${NOT_AFTER_ALNUM}(${NAME})(?=\\s*\\()`,
    captures: { 1: { name: 'entity.name.function.call.vesk' } },
  },
  operators: {
    patterns: [
      { name: 'keyword.operator.assignment.compound.vesk', match: '>>>=|<<=|>>=|\\*=|/=|%=|\\+=|-=|&=|\\^=|\\|=' },
      { name: 'keyword.operator.logical.vesk', match: '\\|\\||&&' },
      { name: 'keyword.operator.comparison.vesk', match: '==|!=|<=|>=' },
      { name: 'keyword.operator.bitwise.shift.vesk', match: '>>>|<<|>>' },
      { name: 'keyword.operator.increment-decrement.vesk', match: '\\+\\+|--' },
      { name: 'keyword.operator.ellipsis.vesk', match: '\\.\\.\\.' },
      { name: 'keyword.operator.range.vesk', match: '\\.\\.' },
      { name: 'punctuation.separator.scope.vesk', match: '::' },
      { name: 'keyword.operator.comparison.vesk', match: '[<>]' },
      { name: 'keyword.operator.assignment.vesk', match: '=' },
      { name: 'keyword.operator.logical.vesk', match: '!' },
      { name: 'keyword.operator.bitwise.vesk', match: '[&|^~]' },
      { name: 'keyword.operator.arithmetic.vesk', match: '[-+*/%]' },
      { name: 'keyword.operator.ternary.vesk', match: '[?:]' },
      { name: 'punctuation.terminator.statement.vesk', match: ';' },
      { name: 'punctuation.separator.comma.vesk', match: ',' },
    ],
  },
};

// ---- rules for one escape character ----

// `ctrl` is the escape character, `id` the suffix of the rule names.
function literals(ctrl, id) {
  const c = ctrl === '\\' ? '\\\\' : '\\' + ctrl; // the character in a pattern
  const cInClass = ctrl === '\\' ? '\\\\' : '\\' + ctrl;
  const escape = {
    name: 'constant.character.escape.vesk',
    match: `${c}(?:${c}|["'%abefnrtv]|x[0-9A-Fa-f]*;?|[0-9]+;?)`,
  };
  const badEscape = { name: 'invalid.illegal.unknown-escape.vesk', match: `${c}.?` };
  const placeholder = {
    name: 'constant.other.placeholder.vesk',
    match: '%[-+ 0#]*(?:[0-9]+|\\*)?(?:\\.(?:[0-9]+|\\*))?[diuxXobcsfq%]',
  };
  // A string ends at its closing quote, or at the end of the line unless a
  // backslash there joins the next one.
  const stringEnd = `(")|${LINE_END}`;
  const stringRule = (name, begin, inner) => ({
    name,
    begin,
    end: stringEnd,
    beginCaptures: { 0: { name: 'punctuation.definition.string.begin.vesk' } },
    endCaptures: { 1: { name: 'punctuation.definition.string.end.vesk' } },
    patterns: inner,
  });
  const cooked = [escape, badEscape, placeholder];
  const raw = [placeholder];
  return {
    [`strings-${id}`]: {
      patterns: [
        // Raw and packed at once: !^"..." or ^!"...
        stringRule('string.quoted.double.raw.packed.vesk', `!${c}"|${c}!"`, raw),
        stringRule('string.quoted.double.raw.vesk', `${c}"`, raw),
        stringRule('string.quoted.double.packed.vesk', '!"', cooked),
        stringRule('string.quoted.double.vesk', '"', cooked),
      ],
    },
    [`characters-${id}`]: {
      patterns: [
        {
          name: 'constant.character.vesk',
          match: `(')(?:(${c}(?:${c}|["'%abefnrtv]|x[0-9A-Fa-f]*;?|[0-9]+;?))|[^'${cInClass}])(')`,
          captures: {
            1: { name: 'punctuation.definition.character.begin.vesk' },
            2: { name: 'constant.character.escape.vesk' },
            3: { name: 'punctuation.definition.character.end.vesk' },
          },
        },
      ],
    },
    [`directives-${id}`]: directives(id),
    [`code-${id}`]: {
      patterns: [
        { include: '#comments' },
        { include: `#directives-${id}` },
        { include: `#strings-${id}` },
        { include: `#characters-${id}` },
        { include: '#state-list' },
        { include: '#state-statement' },
        { include: '#numbers' },
        { include: '#function-definition' },
        { include: '#keywords' },
        { include: '#function-call' },
        { include: '#tags' },
        { include: '#operators' },
      ],
    },
  };
}

// The directive lines. A directive is "#" and its word at the start of a
// line (after blanks), the word not followed by a letter, digit, "_" or "@";
// "#includes" is no directive.
function directives(id) {
  const start = (word) => `^\\s*(#${word})${NOT_ALNUM}`;
  const keyword = (kind) => ({ 1: { name: `keyword.control.directive.${kind}.vesk` } });
  const line = (extra) => ({
    name: 'meta.preprocessor.vesk',
    end: LINE_END,
    ...extra,
  });
  const body = [
    { include: '#comments' },
    { include: `#strings-${id}` },
    { include: `#characters-${id}` },
    { include: '#numbers' },
    { include: '#keywords' },
    { include: '#tags' },
    { include: '#operators' },
  ];
  return {
    patterns: [
      line({
        begin: start('(?:include|tryinclude)'),
        beginCaptures: keyword('include'),
        patterns: [
          { include: '#comments' },
          {
            name: 'string.quoted.other.lt-gt.include.vesk',
            match: '(<)[^>]*(>)',
            captures: {
              1: { name: 'punctuation.definition.string.begin.vesk' },
              2: { name: 'punctuation.definition.string.end.vesk' },
            },
          },
          {
            name: 'string.quoted.double.include.vesk',
            match: '(")[^"]*(")',
            captures: {
              1: { name: 'punctuation.definition.string.begin.vesk' },
              2: { name: 'punctuation.definition.string.end.vesk' },
            },
          },
        ],
      }),
      line({
        begin: `${start('define')}\\s*(\\S+)?`,
        beginCaptures: {
          ...keyword('define'),
          2: { name: 'entity.name.function.preprocessor.vesk' },
        },
        patterns: body,
      }),
      line({
        begin: `${start('undef')}\\s*(${NAME})?`,
        beginCaptures: { ...keyword('undef'), 2: { name: 'entity.name.function.preprocessor.vesk' } },
        patterns: body,
      }),
      line({
        begin: start(`(?:${EXPR_DIRECTIVES.join('|')})`),
        beginCaptures: keyword('conditional'),
        patterns: body,
      }),
      line({
        begin: start(`(?:${BARE_DIRECTIVES.join('|')})`),
        beginCaptures: keyword('conditional'),
        patterns: [{ include: '#comments' }],
      }),
      line({
        begin: `${start('pragma')}\\s*(?:(${PRAGMAS.join('|')})${NOT_ALNUM}|(${NAME}))?`,
        beginCaptures: {
          ...keyword('pragma'),
          2: { name: 'keyword.other.pragma.vesk' },
          3: { name: 'invalid.illegal.unknown-pragma.vesk' },
        },
        patterns: body,
      }),
      line({
        // Inline assembler: #emit mnemonic operand
        begin: `${start('emit')}\\s*([A-Za-z.]+)?`,
        beginCaptures: { ...keyword('emit'), 2: { name: 'support.function.mnemonic.vesk' } },
        patterns: body,
      }),
      line({
        begin: `${start('(?:error)')}`,
        beginCaptures: keyword('diagnostic'),
        patterns: [
          { include: '#comments' },
          { name: 'string.unquoted.error.vesk', match: '[^/]+|/(?![/*])' },
        ],
      }),
      line({
        begin: `${start('(?:line|file)')}`,
        beginCaptures: keyword('line'),
        patterns: body,
      }),
      {
        // "#" and a word that is no directive.
        match: `^\\s*(#(?:${NAME})?)`,
        captures: { 1: { name: 'invalid.illegal.directive.vesk' } },
      },
    ],
  };
}

// The region in which the escape character is "\": from the pragma that
// makes it so up to the next ctrlchar pragma (which puts it back or
// changes it again), or to the end of the file.
const BACKSLASH_PRAGMA = `^\\s*(#pragma)\\s+(ctrlchar)\\s+('\\\\'|92|0x5[cC])${NOT_ALNUM}`;

function grammar() {
  return {
    name: 'Vesk',
    scopeName: 'source.vesk',
    fileTypes: ['vsk', 'inc'],
    comment: 'Made by generate.js in this folder; change that, not this file.',
    patterns: [{ include: '#backslash-region' }, { include: '#code-caret' }],
    repository: {
      'backslash-region': {
        name: 'meta.ctrlchar.backslash.vesk',
        begin: BACKSLASH_PRAGMA,
        end: `(?=^\\s*#pragma\\s+ctrlchar${NOT_ALNUM})`,
        beginCaptures: {
          1: { name: 'keyword.control.directive.pragma.vesk' },
          2: { name: 'keyword.other.pragma.vesk' },
          3: { name: 'constant.character.vesk' },
        },
        patterns: [{ include: '#code-backslash' }],
      },
      ...common,
      ...literals('^', 'caret'),
      ...literals('\\', 'backslash'),
    },
  };
}

function main() {
  const target = path.join(__dirname, 'vesk.tmLanguage.json');
  const text = JSON.stringify(grammar(), null, 2) + '\n';
  if (process.argv.includes('--check')) {
    const old = fs.existsSync(target) ? fs.readFileSync(target, 'utf8') : '';
    if (old !== text) {
      console.error(`${target} is out of date: run node ${path.relative(process.cwd(), __filename)}`);
      process.exit(1);
    }
    return;
  }
  fs.writeFileSync(target, text);
}

module.exports = { grammar };
if (require.main === module)
  main();

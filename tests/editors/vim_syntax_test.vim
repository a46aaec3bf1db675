" Run by vim_syntax_test.sh. Each case is [lines, expectations]; an
" expectation [part, group] says that the syntax groups at the first
" character of `part` (looked for from where the part before it starts)
" include `group`, or, as "!group", do not.
let s:cases = [
  \ [['print("a^"b"); x = 1;'], [['"a^"b"', 'veskString'], ['^"', 'veskEscape'], ['x', '!veskString']]],
  \ [['print("50%% ^n %-5.2s");'], [['%%', 'veskFormat'], ['^n', 'veskEscape'], ['%-5.2s', 'veskFormat']]],
  \ [['print("bad ^q here");'], [['^q', 'veskEscapeError'], ['here', 'veskString']]],
  \ [['print(!"packed ^t");'], [['!"', 'veskPackedString'], ['^t', 'veskEscape'], [')', '!veskPackedString']]],
  \ [['print(^"raw ^n stays"); y = 2;'], [['^"', 'veskRawString'], ['^n', '!veskEscape'], ['y =', '!veskRawString']]],
  \ [['a = !^"one"; b = ^!"two";'], [['!^"', 'veskRawString'], ['b', '!veskRawString'], ['^!"', 'veskRawString']]],
  \ [['print("open', 'new x;'], [['new', 'veskStorage'], ['new', '!veskString']]],
  \ [['print("first \', '  second");', 'new y;'], [['second', 'veskString'], ['new', '!veskString']]],
  \ [["new c = 'a', d = '^n', e = '^'', g = '/';"], [["'a'", 'veskCharacter'], ['^n', 'veskEscape'], ["'^''", 'veskCharacter'], ["'/'", 'veskCharacter'], [';', '!veskComment']]],
  \ [['new s[] = "// not a comment";'], [['//', 'veskString'], ['//', '!veskComment']]],
  \ [['x = 1; // a "comment"'], [['"comment"', 'veskComment'], ['"comment"', '!veskString']]],
  \ [['/** Greets. <param name="who">the name</param> */'], [['Greets', 'veskDocBlock'], ['<param', 'veskDocTag']]],
  \ [['/**x not doc */'], [['not', 'veskCommentBlock'], ['not', '!veskDocBlock']]],
  \ [['/// A doc line', '///x not one'], [['A doc', 'veskDocLine'], ['not one', 'veskComment'], ['not one', '!veskDocLine']]],
  \ [['x = 0b1010_1 + 0x_ff + 1_000 + 1.5 + 3.0e-2;'], [['0b1010_1', 'veskNumber'], ['0x_ff', 'veskNumber'], ['1_000', 'veskNumber'], ['1.5', 'veskRational'], ['3.0e-2', 'veskRational']]],
  \ [['x = 123abc + 0x1G;'], [['123abc', '!veskNumber'], ['0x1G', '!veskNumber']]],
  \ [['new Float:f = _:x, bool:ok;'], [['Float', 'veskTag'], ['_', 'veskTag'], ['bool', 'veskTag']]],
  \ [['describe({Meter, Second}:value, a::b)'], [['Meter', 'veskTagName'], ['Second', 'veskTagName'], ['value', '!veskTag'], ['a::', '!veskTag']]],
  \ [['Command:lookup(const word[])'], [['Command', 'veskTag'], ['lookup', 'veskFunction'], ['const', 'veskStorage']]],
  \ [['public Greet(const who[])'], [['public', 'veskModifier'], ['Greet', 'veskFunction']]],
  \ [['    default: return 0;'], [['default', 'veskConditional'], ['default', '!veskTag']]],
  \ [['if (x) print("y");'], [['if', 'veskConditional'], ['if', '!veskFunction']]],
  \ [['Money:operator+(Money:a, Money:b)'], [['operator', 'veskStorage'], ['+', 'veskOperatorFunc']]],
  \ [['#include <console>'], [['#include', 'veskInclude'], ['<console>', 'veskIncluded']]],
  \ [['#includes <x>'], [['#includes', 'veskBadDirective']]],
  \ [['#define MSG "hi^n" // greeting'], [['MSG', 'veskDefineName'], ['^n', 'veskEscape'], ['// greeting', 'veskComment']]],
  \ [['#define SUM(%1,%2) %1 + \', '    %2', 'new q;'], [['%2', 'veskDefine'], ['new', '!veskDefine']]],
  \ [['#if defined _console_included'], [['#if', 'veskPreProc'], ['defined', 'veskOperatorWord']]],
  \ [['#pragma rational Float(3)'], [['rational', 'veskPragmaName'], ['3', 'veskNumber']]],
  \ [['#emit load.pri 5'], [['load.pri', 'veskMnemonic'], ['5', 'veskNumber']]],
  \ [['#error Not for this host'], [['Not for', 'veskErrorText']]],
  \ [['public OnButton() <door:closed, door:closing>'], [['door', 'veskAutomaton'], ['closed', 'veskStateName'], ['closing', 'veskStateName']]],
  \ [['entry() <idle>   { }'], [['idle', 'veskStateName']]],
  \ [['        state door:opening;'], [['state', 'veskStateWord'], ['door', 'veskAutomaton'], ['opening', 'veskStateTarget']]],
  \ [['    state (ticks > 3) idle;'], [['ticks', '!veskStateTarget'], ['3', 'veskNumber'], ['idle', 'veskStateTarget']]],
  \ [["#pragma ctrlchar '\\'", 'print("a\n^n\"");', 'print(\"raw\n");', "new k = '\\t';", '#pragma ctrlchar', 'print("b^n\n");'],
  \   [['\n', 'veskEscapeB'], ['^n', '!veskEscape'], ['\"', 'veskEscapeB'], ['\"raw', 'veskRawStringB'], ['\n', '!veskEscapeB'], ["'\\t'", 'veskCharacterB'], ['^n', 'veskEscape'], ['\n', '!veskEscapeB']]],
  \ ]

function! s:Groups(lnum, col) abort
  return map(synstack(a:lnum, a:col), 'synIDattr(v:val, "name")')
endfunction

" Where `part` starts at or after (line, col) in the buffer: [line, col] or [].
function! s:Find(part, lnum, col) abort
  let l:lnum = a:lnum
  let l:col = a:col
  while l:lnum <= line('$')
    let l:at = stridx(getline(l:lnum), a:part, l:col - 1)
    if l:at >= 0
      return [l:lnum, l:at + 1]
    endif
    let l:lnum += 1
    let l:col = 1
  endwhile
  return []
endfunction

let s:failures = []
for [s:lines, s:expects] in s:cases
  enew!
  call setline(1, s:lines)
  setlocal filetype=vesk
  syntax sync fromstart
  let s:pos = [1, 1]
  for [s:part, s:group] in s:expects
    let s:found = s:Find(s:part, s:pos[0], s:pos[1])
    if empty(s:found)
      call add(s:failures, s:lines[0] . ': "' . s:part . '" not found')
      continue
    endif
    let s:pos = s:found
    let s:negated = s:group[0] ==# '!'
    let s:name = s:negated ? s:group[1:] : s:group
    let s:groups = s:Groups(s:found[0], s:found[1])
    if (index(s:groups, s:name) >= 0) == s:negated
      call add(s:failures, s:lines[0] . ': "' . s:part . '" ' . (s:negated ? 'has ' : 'lacks ') . s:name . ' (' . join(s:groups) . ')')
    endif
  endfor
endfor

" The examples and include files: no error group anywhere.
for s:file in split($VESK_FILES, "\n")
  execute 'edit! ' . fnameescape(s:file)
  " A file of comments alone (default.inc) may be taken for another kind.
  if &filetype !=# 'vesk' && match(getline(1, '$'), '^\s*[^/ *]') >= 0
    call add(s:failures, s:file . ': filetype is "' . &filetype . '", not vesk')
  endif
  setlocal filetype=vesk
  syntax sync fromstart
  for s:lnum in range(1, line('$'))
    let s:text = getline(s:lnum)
    for s:col in range(1, len(s:text))
      let s:groups = s:Groups(s:lnum, s:col)
      if match(s:groups, 'Error\|BadDirective') >= 0
        call add(s:failures, s:file . ':' . s:lnum . ':' . s:col . ': ' . join(s:groups) . ': ' . s:text)
        break
      endif
    endfor
  endfor
endfor

call writefile(empty(s:failures) ? ['PASS'] : s:failures + ['FAIL'], $VESK_OUT)
qall!

" Vim syntax file
" Language:    Vesk (plugin scripts for the Orlune host)
" Filenames:   *.vsk, *.inc
"
" Strings use "^" as the escape character; after "#pragma ctrlchar '\'" (or
" 92, 0x5c) it is "\" up to the next "#pragma ctrlchar". Raw strings have
" the escape character before the quote (^"..."), packed ones a "!"
" (!"...", raw and packed: !^"..." or ^!"...").

if exists('b:current_syntax')
  finish
endif
let s:cpo_save = &cpo
set cpo&vim

" Names hold letters, digits, "_" and "@".
setlocal iskeyword=@,48-57,_,@-@

syn case match

" ---- words ----
syn keyword veskConditional if else switch case default
syn keyword veskRepeat      for while do
syn keyword veskStatement   break continue return goto sleep exit assert
syn keyword veskStorage     new const enum char operator
syn keyword veskModifier    public static stock native forward
syn keyword veskOperatorWord sizeof tagof defined
syn keyword veskConstant    true false EOS cellbits cellmax cellmin charbits charmin charmax ucharmax __Vesk debug
syn keyword veskTodo        contained TODO FIXME XXX NOTE

" ---- numbers: lower-case 0b and 0x prefixes, "_" between digits ----
syn match veskNumber   "\<0b[01_]*\>"
syn match veskNumber   "\<0x[0-9A-Fa-f_]*\>"
syn match veskNumber   "\<\d[0-9_]*\>\ze\%(\.\d\)\@!"
syn match veskRational "\<\d[0-9_]*\.\d[0-9_]*\%(e-\=\d\+\|e\@!\)"

" ---- tags, Float: and {Float, _}: ----
syn match veskTag      "\<\h[[:alnum:]_@]*\ze:[^:]"
syn match veskTag      "\<\h[[:alnum:]_@]*\ze:$"
syn match veskTagList  "{\s*\h[[:alnum:]_@]*\%(\s*,\s*\h[[:alnum:]_@]*\)*\s*}\ze:[^:]" contains=veskTagName
syn match veskTagName  contained "\h[[:alnum:]_@]*"

" ---- functions: a name at the start of a line is a definition ----
syn match veskFunction "\%(^\%(\%(public\|static\|stock\|native\|forward\)\s\+\)*\%(\h[[:alnum:]_@]*:\)\=\)\@<=\h[[:alnum:]_@]*\ze\s*("
syn match veskOperatorFunc "\%(\<operator\s*\)\@<=\%(++\|--\|==\|!=\|<=\|>=\|[-+*/%<>!~=]\)"

" ---- states: <automaton:state, ...> after a header, and "state a:s" ----
syn match  veskStateList  "\%()\s*\)\@<=<\%(\s*\h[[:alnum:]_@]*\%(\s*:\s*\h[[:alnum:]_@]*\)\=\s*,\=\)*>" contains=veskAutomaton,veskStateName
syn match  veskAutomaton  contained "\<\h[[:alnum:]_@]*\>\ze\s*:"
syn match  veskStateName  contained "\%(:\s*\)\@<=\<\h[[:alnum:]_@]*\>\|\%([<,]\s*\)\@<=\<\h[[:alnum:]_@]*\>\%(\s*:\)\@!"
syn match  veskStateStmt  "\<state\>\%(\s*([^()]*)\)\=\s*\%(\h[[:alnum:]_@]*\s*:\s*\)\=\h[[:alnum:]_@]*" contains=veskStateWord,veskAutomaton,veskStateTarget,veskNumber,veskParens
syn keyword veskStateWord contained state
syn match  veskStateTarget contained "\<\h[[:alnum:]_@]*\>\%(\s*:\)\@!"
syn region veskParens     contained transparent start="(" end=")" contains=ALLBUT,veskStateTarget,@veskContained

" ---- strings and characters, once per escape character ----
" With "^":
syn match  veskEscape       contained "\^\%(\^\|[\"'%abefnrtv]\|x\x*;\=\|\d\+;\=\)"
syn match  veskEscapeError  contained "\^\%(\^\|[\"'%abefnrtv]\|x\|\d\)\@!."
syn match  veskFormat       contained "%[-+ 0#]*\%(\d\+\|\*\)\=\%(\.\%(\d\+\|\*\)\)\=[diuxXobcsfq%]"
syn region veskString       start=+"+ skip=+\^\^\|\^"\|\\$+ end=+"\|$+ contains=veskEscape,veskEscapeError,veskFormat
syn region veskPackedString start=+!"+ skip=+\^\^\|\^"\|\\$+ end=+"\|$+ contains=veskEscape,veskEscapeError,veskFormat
syn region veskRawString    start=+!\^"\|\^!"\|\^"+ skip=+\\$+ end=+"\|$+ contains=veskFormat
syn match  veskCharacter    "'\%(\^\%(\^\|[\"'%abefnrtv]\|x\x*;\=\|\d\+;\=\)\|[^'^]\)'" contains=veskEscape
" With "\":
syn match  veskEscapeB      contained "\\\%(\\\|[\"'%abefnrtv]\|x\x*;\=\|\d\+;\=\)"
syn match  veskEscapeErrorB contained "\\\%(\\\|[\"'%abefnrtv]\|x\|\d\)\@!."
syn region veskStringB      contained start=+"+ skip=+\\\\\|\\"\|\\$+ end=+"\|$+ contains=veskEscapeB,veskEscapeErrorB,veskFormat
syn region veskPackedStringB contained start=+!"+ skip=+\\\\\|\\"\|\\$+ end=+"\|$+ contains=veskEscapeB,veskEscapeErrorB,veskFormat
syn region veskRawStringB   contained start=+!\\"\|\\!"\|\\"+ skip=+\\$+ end=+"\|$+ contains=veskFormat
syn match  veskCharacterB   contained "'\%(\\\%(\\\|[\"'%abefnrtv]\|x\x*;\=\|\d\+;\=\)\|[^'\\]\)'" contains=veskEscapeB

syn cluster veskCaret     contains=veskString,veskPackedString,veskRawString,veskCharacter
syn cluster veskBackslash contains=veskStringB,veskPackedStringB,veskRawStringB,veskCharacterB
syn cluster veskContained contains=veskEscape,veskEscapeError,veskEscapeB,veskEscapeErrorB,veskFormat,veskTodo,veskTagName,veskAutomaton,veskStateName,veskStateWord,veskStateTarget,veskDocTag,veskIncluded,veskDefineName,veskPragmaName,veskMnemonic,veskErrorText,veskParens

" ---- comments ----
syn region veskCommentBlock start="/\*" end="\*/" contains=veskTodo
syn region veskDocBlock     start="/\*\*\%(\s\|$\)" end="\*/" contains=veskTodo,veskDocTag
syn match  veskComment      "//.*$" contains=veskTodo
syn match  veskDocLine      "///\%(\s.*\)\=$" contains=veskTodo,veskDocTag
syn match  veskDocTag       contained "</\=\a\w*\%(\s\+\a\w*\s*=\s*\%(\"[^\"]*\"\|'[^']*'\|[^ \t>]\+\)\)*\s*/\=>"

" ---- directives: "#" and the word at the start of a line ----
syn match  veskBadDirective "^\s*#\%(\h[[:alnum:]_@]*\)\="
syn region veskPreProc   start="^\s*#\%(if\|elseif\|else\|endif\|assert\|endinput\|endscript\|line\|file\|undef\)\>" skip="\\$" end="$" contains=veskComment,veskCommentBlock,veskNumber,veskOperatorWord,veskConstant,@veskCaret,veskTag
syn region veskInclude   start="^\s*#\%(include\|tryinclude\)\>" skip="\\$" end="$" contains=veskIncluded,veskComment,veskCommentBlock
syn match  veskIncluded  contained "<[^>]*>\|\"[^\"]*\""
syn region veskDefine    start="^\s*#define\>" skip="\\$" end="$" contains=veskDefineName,veskComment,veskCommentBlock,veskNumber,@veskCaret,veskOperatorWord,veskConstant,veskTag
syn match  veskDefineName contained "\%(#define\s\+\)\@<=\S\+"
syn region veskPragma    start="^\s*#pragma\>" skip="\\$" end="$" contains=veskPragmaName,veskComment,veskCommentBlock,veskNumber,@veskCaret,veskTag
syn match  veskPragmaName contained "\%(#pragma\s\+\)\@<=\%(ixolimit\|codepage\|compress\|ctrlchar\|dynamic\|library\|pack\|rational\|semicolon\|tabsize\|align\|unused\)\>"
syn region veskEmit      start="^\s*#emit\>" end="$" contains=veskMnemonic,veskNumber,veskComment,veskCommentBlock
syn match  veskMnemonic  contained "\%(#emit\s\+\)\@<=[A-Za-z.]\+"
syn region veskErrorDir  start="^\s*#error\>" end="$" contains=veskErrorText,veskComment,veskCommentBlock
syn match  veskErrorText contained "\%(#error\s*\)\@<=[^/]\+"

" The part of the file in which "\" is the escape character.
syn region veskCtrlBackslash matchgroup=veskPragma start="^\s*#pragma\s\+ctrlchar\s\+\%('\\'\|92\|0x5[cC]\)\%([[:alnum:]_@]\)\@!" end="^\ze\s*#pragma\s\+ctrlchar\%([[:alnum:]_@]\)\@!" contains=ALLBUT,@veskCaret,veskCtrlBackslash,veskPreProc,veskDefine,veskPragma,@veskContained keepend
syn region veskPreProcB  contained start="^\s*#\%(if\|elseif\|else\|endif\|assert\|endinput\|endscript\|line\|file\|undef\)\>" skip="\\$" end="$" contains=veskComment,veskCommentBlock,veskNumber,veskOperatorWord,veskConstant,@veskBackslash,veskTag
syn region veskDefineB   contained start="^\s*#define\>" skip="\\$" end="$" contains=veskDefineName,veskComment,veskCommentBlock,veskNumber,veskStringB,veskPackedStringB,veskRawStringB,veskCharacterB,veskOperatorWord,veskConstant,veskTag
syn region veskPragmaB   contained start="^\s*#pragma\>" skip="\\$" end="$" contains=veskPragmaName,veskComment,veskCommentBlock,veskNumber,veskStringB,veskPackedStringB,veskRawStringB,veskCharacterB,veskTag

" The escape character can change anywhere above: read from the start.
syn sync fromstart

" ---- colours ----
hi def link veskConditional   Conditional
hi def link veskRepeat        Repeat
hi def link veskStatement     Statement
hi def link veskStorage       StorageClass
hi def link veskModifier      StorageClass
hi def link veskOperatorWord  Operator
hi def link veskConstant      Constant
hi def link veskTodo          Todo
hi def link veskNumber        Number
hi def link veskRational      Float
hi def link veskTag           Type
hi def link veskTagName       Type
hi def link veskFunction      Function
hi def link veskOperatorFunc  Function
hi def link veskAutomaton     Type
hi def link veskStateName     Label
hi def link veskStateTarget   Label
hi def link veskStateWord     Statement
hi def link veskEscape        SpecialChar
hi def link veskEscapeB       SpecialChar
hi def link veskEscapeError   Error
hi def link veskEscapeErrorB  Error
hi def link veskFormat        SpecialChar
hi def link veskString        String
hi def link veskPackedString  String
hi def link veskRawString     String
hi def link veskStringB       String
hi def link veskPackedStringB String
hi def link veskRawStringB    String
hi def link veskCharacter     Character
hi def link veskCharacterB    Character
hi def link veskCommentBlock  Comment
hi def link veskComment       Comment
hi def link veskDocBlock      SpecialComment
hi def link veskDocLine       SpecialComment
hi def link veskDocTag        Tag
hi def link veskBadDirective  Error
hi def link veskPreProc       PreCondit
hi def link veskPreProcB      PreCondit
hi def link veskInclude       Include
hi def link veskIncluded      String
hi def link veskDefine        Define
hi def link veskDefineB       Define
hi def link veskDefineName    Macro
hi def link veskPragma        PreProc
hi def link veskPragmaB       PreProc
hi def link veskPragmaName    Keyword
hi def link veskEmit          PreProc
hi def link veskMnemonic      Keyword
hi def link veskErrorDir      PreProc
hi def link veskErrorText     String

let b:current_syntax = 'vesk'
let &cpo = s:cpo_save
unlet s:cpo_save

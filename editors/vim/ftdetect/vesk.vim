" Vesk plugin scripts: *.vsk always; *.inc when it looks like a Vesk include
" file (natives, forward or stock declarations, #endinput, a Vesk pragma),
" or when a .vsk file stands in the same folder.
autocmd BufRead,BufNewFile *.vsk setlocal filetype=vesk
autocmd BufRead,BufNewFile *.inc call s:VeskInc()

function! s:VeskInc() abort
  if &filetype ==# 'vesk'
    return
  endif
  let l:lines = getline(1, min([line('$'), 200]))
  let l:vesk = '^\s*\%(native\|forward\|stock\)\s\+\%(\h\w*:\)\=\h\w*\s*(\|^\s*#\%(endinput\|endscript\|tryinclude\)\>\|^\s*#pragma\s\+\%(ctrlchar\|semicolon\|rational\|dynamic\|ixolimit\)\>'
  if match(l:lines, l:vesk) >= 0 || !empty(glob(expand('<afile>:p:h') . '/*.vsk', 1, 1))
    setlocal filetype=vesk
  endif
endfunction

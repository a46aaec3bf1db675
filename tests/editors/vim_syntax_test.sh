#!/bin/sh
# Tests the Vim syntax file editors/vim/syntax/vesk.vim with Neovim (or Vim)
# in headless mode: the table of tricky lines in vim_syntax_test.vim, and
# every example and include file without an error group.
#   vim_syntax_test.sh <source dir>      exit 77: neither nvim nor vim found
set -eu
src=${1:?source directory}
here=$(cd "$(dirname "$0")" && pwd)
out=$(mktemp -d "${TMPDIR:-/tmp}/vesk-vim.XXXXXX")
trap 'rm -rf "$out"' EXIT INT TERM
files=$(ls "$src"/examples/*.vsk "$src"/examples/*.inc "$src"/include/*.inc)
if command -v nvim >/dev/null 2>&1; then
  VESK_SRC=$src VESK_OUT=$out/result VESK_FILES=$files \
    timeout 120 nvim --headless --clean -n -i NONE -u NONE \
      --cmd "set rtp^=$src/editors/vim" -S "$here/vim_syntax_test.vim" </dev/null >"$out/log" 2>&1 || true
elif command -v vim >/dev/null 2>&1; then
  VESK_SRC=$src VESK_OUT=$out/result VESK_FILES=$files \
    timeout 120 vim -N -E -s -n -i NONE -u NONE \
      --cmd "set rtp^=$src/editors/vim" -S "$here/vim_syntax_test.vim" </dev/null >"$out/log" 2>&1 || true
else
  echo "SKIP: neither nvim nor vim is installed (Debian: apt-get install neovim)"
  exit 77
fi
if [ ! -f "$out/result" ]; then
  echo "the editor ended without a result:"
  cat "$out/log"
  exit 1
fi
cat "$out/result"
grep -q '^PASS$' "$out/result"

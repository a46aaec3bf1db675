#!/bin/sh
# Takes the screenshot of docs/editors.md: Neovim with the language server
# orlnls on a small plugin that has a mistake, showing the diagnostic and
# the hover text of a documented function. Neovim runs in xterm on a
# virtual X display (Xvfb); ImageMagick's "import" takes the picture.
#
#   scripts/editor-screenshot.sh [output.png]     (default docs/images/editor-nvim.png)
#
# Needs: build/orlnls (or the server named by $ORLNLS), and the Debian
# packages neovim, xvfb, xterm, imagemagick, fonts-dejavu-core.
# Exit status 0 when the picture was written, 1 otherwise.
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
out=${1:-docs/images/editor-nvim.png}
server=${ORLNLS:-$root/build/orlnls}

fail() { echo "editor-screenshot: $*" >&2; exit 1; }
[ -x "$server" ] || fail "no language server at $server (build it, or set ORLNLS)"
for tool in nvim Xvfb xterm import; do
  command -v "$tool" >/dev/null 2>&1 || fail "$tool is not installed (Debian: neovim xvfb xterm imagemagick)"
done

# Everything lives in a private folder of our own, removed at the end,
# and only the processes started here are ended.
work=$(mktemp -d "${TMPDIR:-/tmp}/vesk-shot.XXXXXX")
xvfb_pid=""
xterm_pid=""
cleanup() {
  [ -n "$xterm_pid" ] && kill "$xterm_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

# The plugin: a documented function, and a misspelt variable.
cat >"$work/greeter.vsk" <<'VSK'
#include <console>

/** How many greetings were sent. */
new greetings;

/** Greets someone and counts it.
 *  <param name="who">the name to greet</param>
 */
public Greet(const who[])
{
    greetings++;
    printf("Hello, %s! (greeting %d)^n", who, greetings);
}

main()
{
    Greet("world");
    greetigns = 0;
}
VSK

# Neovim's configuration: the Vim syntax file, the project's Neovim
# configuration for orlnls when it is there, else a client started here;
# once the diagnostics are in, a hover on the call of Greet, then a mark
# file that tells this script to take the picture.
cat >"$work/init.lua" <<LUA
vim.opt.runtimepath:prepend('$root/editors/vim')
vim.opt.termguicolors = false
vim.opt.number = true
vim.opt.signcolumn = 'yes'
vim.opt.laststatus = 2
vim.opt.shortmess:append('I')
vim.cmd('syntax on')
vim.cmd('filetype plugin on')
vim.diagnostic.config({ virtual_text = true, signs = true, underline = true })
vim.cmd('highlight NormalFloat ctermbg=237 ctermfg=253')
vim.cmd('highlight FloatBorder ctermbg=237 ctermfg=244')
vim.lsp.handlers['textDocument/hover'] = vim.lsp.with(vim.lsp.handlers.hover, { border = 'rounded' })
local server = '$server'
local done = '$work/ready'
local project = '$root/editors/nvim/vesk.lua'
local started = false
if vim.fn.filereadable(project) == 1 then
  vim.g.vesk_orlnls = server
  local ok, mod = pcall(dofile, project)
  if ok and type(mod) == 'table' and type(mod.setup) == 'function' then
    pcall(mod.setup, { cmd = { server } })
  end
  started = ok
end
vim.api.nvim_create_autocmd('FileType', {
  pattern = 'vesk',
  callback = function(args)
    if #vim.lsp.buf_get_clients(args.buf) > 0 then return end
    vim.defer_fn(function()
      if #vim.lsp.buf_get_clients(args.buf) > 0 then return end
      local id = vim.lsp.start_client({ name = 'orlnls', cmd = { server },
                                        root_dir = vim.fn.fnamemodify(args.file, ':p:h') })
      if id then vim.lsp.buf_attach_client(args.buf, id) end
    end, started and 1500 or 0)
  end,
})
local function finish()
  vim.fn.writefile({ 'ready' }, done)
end
local function show()
  -- Wait for the diagnostic, then hover on the call of Greet.
  local ok = vim.wait(15000, function() return #vim.diagnostic.get(0) > 0 end, 100)
  local row = vim.fn.search('Greet("world")', 'w')
  if row > 0 then vim.api.nvim_win_set_cursor(0, { row, 4 }) end
  vim.lsp.buf.hover()
  vim.defer_fn(finish, 2000)
  if not ok then vim.api.nvim_echo({ { 'no diagnostic arrived', 'WarningMsg' } }, false, {}) end
end
vim.defer_fn(show, 500)
LUA

# A display of our own: Xvfb picks a free number and writes it to a pipe.
mkfifo "$work/display"
Xvfb -displayfd 3 -screen 0 1000x600x24 -nolisten tcp 3>"$work/display" \
  >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
read -r display <"$work/display" || fail "Xvfb did not start: $(cat "$work/xvfb.log")"
export DISPLAY=":$display"

(cd "$work" && exec xterm -tn xterm-256color -geometry 100x30+0+0 -fa 'DejaVu Sans Mono' -fs 12 \
  -bg '#1e1e1e' -fg '#d4d4d4' -xrm 'XTerm*colorMode: true' \
  -e nvim -n -i NONE -u "$work/init.lua" greeter.vsk) >"$work/xterm.log" 2>&1 &
xterm_pid=$!

waited=0
while [ ! -f "$work/ready" ]; do
  sleep 1
  waited=$((waited + 1))
  [ "$waited" -lt 40 ] || fail "Neovim did not get ready in 40 s"
  kill -0 "$xterm_pid" 2>/dev/null || fail "the terminal ended early: $(cat "$work/xterm.log")"
done
sleep 1

mkdir -p "$(dirname "$out")"
import -window root -crop 1000x600+0+0 "$work/shot.png"
mv "$work/shot.png" "$out"
echo "editor-screenshot: wrote $out"

-- Run by nvim_test in headless Neovim: starts orlnls through
-- editors/nvim/vesk.lua, opens the file, and writes what the client saw
-- (diagnostics, a hover text, a definition location) as JSON to the file
-- named by $VESK_NVIM_RESULT.
local source = os.getenv("VESK_SOURCE_DIR")
package.path = source .. "/editors/nvim/?.lua;" .. package.path
local result = { diagnostics = {}, hover = "", definition = {} }

local function finish()
  local file = io.open(os.getenv("VESK_NVIM_RESULT"), "w")
  file:write(vim.fn.json_encode(result))
  file:close()
  vim.cmd("qall!")
end

local ok, err = pcall(function()
  require("vesk").setup({ cmd = { os.getenv("VESK_ORLNLS") } })
  vim.cmd("edit " .. vim.fn.fnameescape(os.getenv("VESK_NVIM_FILE")))
  local buf = vim.api.nvim_get_current_buf()
  result.filetype = vim.bo[buf].filetype
  vim.wait(10000, function()
    return #vim.diagnostic.get(buf) > 0
  end, 20)
  for _, d in ipairs(vim.diagnostic.get(buf)) do
    table.insert(result.diagnostics, {
      line = d.lnum, col = d.col, severity = d.severity, message = d.message,
      code = d.code or (d.user_data and d.user_data.lsp and d.user_data.lsp.code),
    })
  end
  local function ask(method, line, character)
    local params = {
      textDocument = { uri = vim.uri_from_bufnr(buf) },
      position = { line = line, character = character },
    }
    local answers = vim.lsp.buf_request_sync(buf, method, params, 10000) or {}
    for _, answer in pairs(answers) do
      if answer.result then
        return answer.result
      end
    end
  end
  local hover = ask("textDocument/hover", tonumber(os.getenv("VESK_HOVER_LINE")),
    tonumber(os.getenv("VESK_HOVER_CHAR")))
  if hover and hover.contents then
    result.hover = hover.contents.value or ""
  end
  local definition = ask("textDocument/definition", tonumber(os.getenv("VESK_DEF_LINE")),
    tonumber(os.getenv("VESK_DEF_CHAR")))
  if definition then
    if definition[1] then
      definition = definition[1]
    end
    result.definition = { uri = definition.uri, line = definition.range.start.line,
      character = definition.range.start.character }
  end
end)
if not ok then
  result.error = tostring(err)
end
finish()

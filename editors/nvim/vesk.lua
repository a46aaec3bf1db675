-- Vesk for Neovim (0.7 or later): the file types and the orlnls language
-- server through Neovim's built-in client.
--
--   require("vesk").setup()                       -- orlnls from PATH
--   require("vesk").setup({ cmd = { "/opt/vesk/bin/orlnls" } })
--
-- .vsk files are Vesk; .inc files are Vesk inside a folder that has a
-- vesk.json above it. The workspace folder is the nearest folder with a
-- vesk.json, else the file's own folder.
local M = {}

local clients = {} -- client id by workspace folder
local options = { cmd = { "orlnls" } }

local function find_root(path)
  local dir = vim.fn.fnamemodify(path, ":p:h")
  while true do
    if vim.fn.filereadable(dir .. "/vesk.json") == 1 then
      return dir, true
    end
    local parent = vim.fn.fnamemodify(dir, ":h")
    if parent == dir then
      return vim.fn.fnamemodify(path, ":p:h"), false
    end
    dir = parent
  end
end

-- Starts (or reuses) the server of the buffer's workspace and attaches
-- the buffer to it.
function M.attach(bufnr)
  bufnr = bufnr or vim.api.nvim_get_current_buf()
  local name = vim.api.nvim_buf_get_name(bufnr)
  if name == "" then
    return nil
  end
  local root = find_root(name)
  local id = clients[root]
  if id == nil or vim.lsp.get_client_by_id(id) == nil then
    id = vim.lsp.start_client({
      name = "orlnls",
      cmd = options.cmd,
      root_dir = root,
      workspace_folders = { { uri = vim.uri_from_fname(root), name = root } },
      on_exit = function()
        clients[root] = nil
      end,
    })
    if id == nil then
      return nil
    end
    clients[root] = id
  end
  vim.lsp.buf_attach_client(bufnr, id)
  return id
end

function M.setup(opts)
  options = vim.tbl_extend("force", options, opts or {})
  vim.filetype.add({
    extension = {
      vsk = "vesk",
      inc = function(path)
        local _, found = find_root(path)
        if found then
          return "vesk"
        end
      end,
    },
  })
  local group = vim.api.nvim_create_augroup("vesk", { clear = true })
  -- Neovim 0.7 detects file types from Lua only when asked to
  -- (do_filetype_lua): the same rules as autocommands as well.
  vim.api.nvim_create_autocmd({ "BufRead", "BufNewFile" }, {
    group = group,
    pattern = { "*.vsk", "*.inc" },
    callback = function(args)
      local name = vim.api.nvim_buf_get_name(args.buf)
      local _, found = find_root(name)
      if name:sub(-4) == ".vsk" or found then
        vim.bo[args.buf].filetype = "vesk"
      end
    end,
  })
  vim.api.nvim_create_autocmd("FileType", {
    group = group,
    pattern = "vesk",
    callback = function(args)
      vim.bo[args.buf].commentstring = "// %s"
      M.attach(args.buf)
    end,
  })
end

return M

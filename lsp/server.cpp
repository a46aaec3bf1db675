// The language server proper.
#include "server.h"

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "text.h"

namespace orlnls {

namespace {

// JSON-RPC and LSP error codes.
enum {
  PARSE_ERROR = -32700,
  INVALID_REQUEST = -32600,
  METHOD_NOT_FOUND = -32601,
  INVALID_PARAMS = -32602,
  INTERNAL_ERROR = -32603,
  SERVER_NOT_INITIALIZED = -32002,
};

// Raised by a handler for parameters it cannot use.
struct invalid_params {
  // Sent to the client by dispatch(): as an INVALID_PARAMS error for a request, as a logged
  // warning for a notification. The struct does not derive from std::exception, so it needs a
  // catch clause of its own.
  std::string what;
};

// Offered by completion() after the symbols, and only where no symbol of the same name was added
// before.
const char *const keywords[] = {
    "assert", "break",  "case",   "char",   "const",  "continue", "default",
    "defined", "do",    "else",   "enum",   "exit",   "for",      "forward",
    "goto",   "if",     "native", "new",    "operator", "public", "return",
    "sizeof", "sleep",  "state",  "static", "stock",  "switch",   "tagof",
    "while",
};

// Case-sensitive, and a bare ".inc" does not count because of the size test. The answer decides
// whether run_checks() compiles a file as a program or through the programs that include it.
bool is_include_file(const std::string &path) {
  return path.size() > 4 && path.compare(path.size() - 4, 4, ".inc") == 0;
}

// Modification time in nanoseconds, so 2 s and 5 ns give 2000000005, or -1 when stat fails; `size`
// is then left untouched. Callers compare stamps for equality, which makes -1 work as "no such
// file".
long long stamp_of(const std::string &path, long long *size = nullptr) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0)
    return -1;
  if (size != nullptr)
    *size = (long long)st.st_size;
  return (long long)st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
}

// The folder of the running program.
std::string program_dir() {
  char buffer[PATH_MAX];
  // readlink does not terminate its result, hence the byte kept free for the terminator.
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0)
    return std::string();
  buffer[n] = '\0';
  return dir_of(buffer);
}

// Gives a null value instead of throwing when `object` is not an object or lacks the name, so
// calls can be nested without checks between them. The result is a reference into `object`, which
// must outlive it; only the shared null is static.
const json &member(const json &object, const char *name) {
  static const json none;
  if (!object.is_object())
    return none;
  auto found = object.find(name);
  return found == object.end() ? none : *found;
}

// For members a handler cannot do without: a missing one arrives as null from member() and is
// refused like one of the wrong type.
std::string string_member(const json &object, const char *name) {
  const json &value = member(object, name);
  if (!value.is_string())
    throw invalid_params{std::string("\"") + name + "\" must be a string"};
  return value.get<std::string>();
}

// A missing or fractional number is refused, but one out of range is clamped: -5 becomes 0 and
// 5000000000 becomes 2147483647. Lines and columns taken from a message are therefore not
// negative.
int int_member(const json &object, const char *name) {
  const json &value = member(object, name);
  if (!value.is_number_integer())
    throw invalid_params{std::string("\"") + name + "\" must be an integer"};
  long long v = value.get<long long>();
  return (int)std::clamp<long long>(v, 0, INT_MAX);
}

json position(int line, int character) {
  return {{"line", line}, {"character", character}};
}

// The end column lies one past the last character, as LSP wants it: a name of three characters at
// column 4 runs from 4 to 7.
json range(int line, int first, int lastline, int last) {
  return {{"start", position(line, first)}, {"end", position(lastline, last)}};
}

// What the protocol calls each kind of symbol, in the order of SymbolKind:
// its document-symbol kind, its completion-item kind, and the word a hover
// shows (none for most).
struct KindRow {
  int symbolkind;
  int completionkind;
  const char *word;
};
// Indexed directly with the value of SymbolKind, so a new kind needs its row at the same position
// as its enumerator. The assertion below catches a missing row but not two rows in the wrong
// order.
constexpr KindRow kindrows[] = {
    {12, 3, nullptr},      // Function
    {12, 3, "native"},     // Native
    {13, 6, nullptr},      // Variable
    {14, 21, nullptr},     // Constant
    {14, 21, nullptr},     // Define
    {10, 13, nullptr},     // Enumeration
    {22, 20, nullptr},     // EnumField
    {24, 6, nullptr},      // State
    {13, 6, "local"},      // Local
    {13, 6, "parameter"},  // Parameter
};
// Relies on Parameter being the last enumerator; a kind added behind it would escape the count.
static_assert(sizeof kindrows / sizeof kindrows[0] == (size_t)SymbolKind::Parameter + 1,
              "one row for every kind of symbol");

int symbol_kind(const Symbol &s) { return kindrows[(size_t)s.kind].symbolkind; }
int completion_kind(const Symbol &s) { return kindrows[(size_t)s.kind].completionkind; }
const char *kind_word(const Symbol &s) { return kindrows[(size_t)s.kind].word; }

// The hover text of a symbol: its declaration, its documentation and that
// of its parameters.
std::string hover_text(const Symbol &s, const std::string &file) {
  std::string text = "```vesk\n";
  text += s.declaration.empty() ? s.name : s.declaration;
  text += "\n```\n";
  // Natives have a word in the table but are passed over here, which leaves "local" and
  // "parameter" as the words that are shown.
  if (const char *word = kind_word(s); word != nullptr && s.kind != SymbolKind::Native)
    text += std::string("*") + word + "*\n";
  if (!s.doc.empty())
    text += "\n" + s.doc + "\n";
  // The heading waits for the first parameter that has documentation, so a function without any
  // documented parameter gets no empty section.
  bool header = false;
  for (const Parameter &p : s.params) {
    if (p.doc.empty())
      continue;
    if (!header)
      text += "\n**Parameters**\n";
    header = true;
    text += "- `" + p.name + "`: " + p.doc + "\n";
  }
  size_t slash = file.rfind('/');
  text += "\n*" + (slash == std::string::npos ? file : file.substr(slash + 1)) + ":" +
          std::to_string(s.line + 1) + "*";
  return text;
}

// The word at a byte column of a line, and where it starts.
std::string word_at(std::string_view line, int column, int *start = nullptr) {
  // Walking both ways from the column also finds a word the cursor stands directly behind: column
  // 3 of "foo(" gives "foo" with start 0. A column past the end is pulled back to it, and a place
  // that touches no name gives an empty string.
  int first = std::min<int>(column, (int)line.size());
  while (first > 0 && is_name_char(line[(size_t)first - 1]))
    first--;
  int last = std::min<int>(column, (int)line.size());
  while (last < (int)line.size() && is_name_char(line[(size_t)last]))
    last++;
  if (start != nullptr)
    *start = first;
  return std::string(line.substr((size_t)first, (size_t)(last - first)));
}

} // namespace

Server::Server(Transport &transport, std::string tempdir)
    : transport_(transport), tempdir_(std::move(tempdir)) {
  // The standard include folder is looked for beside the program first and then beside the
  // program's folder: for /opt/vesk/bin without an include folder of its own it is
  // /opt/vesk/include. The second choice is added without a test for its existence.
  std::string dir = program_dir();
  if (!dir.empty()) {
    if (is_file(dir + "/include/default.inc") || access((dir + "/include").c_str(), X_OK) == 0)
      default_includes_.push_back(dir + "/include");
    else
      default_includes_.push_back(dir_of(dir) + "/include");
  }
}

// ---- messages -----------------------------------------------------------------

void Server::send(const json &message) {
  // Messages may quote bytes of source files that are not valid UTF-8. With the default error
  // handler dump() would throw on them; here each bad sequence is replaced.
  transport_.write(message.dump(-1, ' ', false, json::error_handler_t::replace));
}

void Server::reply(const json &id, json result) {
  send({{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}});
}

// The id is null when the message was too broken to tell which request it belongs to.
void Server::reply_error(const json &id, int code, const std::string &message) {
  send({{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}});
}

void Server::notify(const std::string &method, json params) {
  send({{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}});
}

// Messages come first: checks run only when some are due and no input is waiting, so a burst of
// edits is taken in completely and then checked once. With nothing due the loop goes straight to
// the read.
int Server::run() {
  while (!exit_) {
    if (!due_.empty() && !transport_.input_ready()) {
      run_checks();
      continue;
    }
    std::string body;
    int got = transport_.read(body);
    if (got == 0)
      break;
    // A negative result means that the message could not be read; `body` then carries the error
    // text, and the loop goes on with the next message.
    if (got < 0) {
      reply_error(nullptr, PARSE_ERROR, body);
      continue;
    }
    handle_body(body);
  }
  // Success needs "shutdown" followed by "exit", as LSP prescribes. An exit without shutdown, or
  // input that ends first, gives 1.
  return exit_ && shutdown_ ? 0 : 1;
}

void Server::handle_body(const std::string &body) {
  json message;
  try {
    message = json::parse(body);
  } catch (const json::exception &e) {
    reply_error(nullptr, PARSE_ERROR, std::string("malformed JSON: ") + e.what());
    return;
  }
  if (message.is_array()) {
    // batches are not part of LSP; each element gets its own answer
    for (const json &element : message)
      dispatch(element);
    return;
  }
  dispatch(message);
}

void Server::dispatch(const json &message) {
  json id = member(message, "id");
  // Tested apart from the value, because member() gives null both for a missing id and for "id":
  // null. The first makes a notification, the second is refused below.
  bool is_request = message.is_object() && message.contains("id");
  if (is_request && !(id.is_string() || id.is_number_integer())) {
    reply_error(nullptr, INVALID_REQUEST, "the id must be a number or a string");
    return;
  }
  const json &method = member(message, "method");
  if (!method.is_string()) {
    // An id without a method but with a result or an error is a response, which is dropped
    // silently. Answering it with an error would start an exchange about a message that asked
    // nothing.
    if (is_request && !message.contains("result") && !message.contains("error"))
      reply_error(id, INVALID_REQUEST, "a request needs a method");
    else if (!is_request)
      reply_error(nullptr, INVALID_REQUEST, "not a JSON-RPC message");
    return; // answers to requests of ours are not expected
  }
  std::string name = method.get<std::string>();
  json params = member(message, "params");
  if (is_request) {
    // "initialize" is the one request let through before the server is initialized; request()
    // refuses a second one.
    if (!initialized_ && name != "initialize") {
      reply_error(id, SERVER_NOT_INITIALIZED, "the server is not initialized");
      return;
    }
    if (shutdown_) {
      reply_error(id, INVALID_REQUEST, "the server is shut down");
      return;
    }
    try {
      json result = request(name, params);
      // A discarded value cannot come out of a handler as a normal answer, so request() uses it to
      // say that it does not know the method. Null would not do, since it is a valid result, for
      // instance of "shutdown" or of a hover over nothing.
      if (result.is_discarded())
        reply_error(id, METHOD_NOT_FOUND, "unknown method \"" + name + "\"");
      else
        reply(id, std::move(result));
    } catch (const invalid_params &e) {
      reply_error(id, INVALID_PARAMS, e.what);
    } catch (const std::exception &e) {
      reply_error(id, INTERNAL_ERROR, e.what());
    }
    return;
  }
  // Handled before the test for initialization, so that a client can end the server at any time.
  // The flag takes effect when run() tests its loop condition again.
  if (name == "exit") {
    exit_ = true;
    return;
  }
  if (!initialized_)
    return; // notifications before initialize are dropped
  try {
    notification(name, params);
  } catch (const invalid_params &e) {
    // A notification has no id to answer to, so its failures go to the client's log: type 2 is a
    // warning, type 1 an error.
    notify("window/logMessage", {{"type", 2}, {"message", name + ": " + e.what}});
  } catch (const std::exception &e) {
    notify("window/logMessage", {{"type", 1}, {"message", name + ": " + e.what()}});
  }
}

json Server::request(const std::string &method, const json &params) {
  if (method == "initialize") {
    if (initialized_)
      throw invalid_params{"initialize was sent twice"};
    // Set before the configuration is read; from here on other requests and notifications are
    // accepted.
    initialized_ = true;
    std::string root;
    const json &folders = member(params, "workspaceFolders");
    // The first workspace folder wins, then rootUri, then the older rootPath. Each step is taken
    // only while the root is still empty, so a URI that yields no path falls through to the next.
    // Further workspace folders are not looked at.
    if (folders.is_array() && !folders.empty() && member(folders[0], "uri").is_string())
      root = uri_to_path(folders[0]["uri"].get<std::string>());
    if (root.empty() && member(params, "rootUri").is_string())
      root = uri_to_path(params["rootUri"].get<std::string>());
    if (root.empty() && member(params, "rootPath").is_string())
      root = params["rootPath"].get<std::string>();
    if (!root.empty())
      root_ = normal_path(root, "/");
    load_config();
    // Change kind 1 asks for the full text with every change. notification() depends on it: it
    // takes the text of a change as the whole document and knows nothing of ranges.
    return {{"capabilities",
             {{"textDocumentSync",
               {{"openClose", true}, {"change", 1}, {"save", {{"includeText", false}}}}},
              {"hoverProvider", true},
              {"definitionProvider", true},
              {"documentSymbolProvider", true},
              {"completionProvider", {{"triggerCharacters", json::array()}}},
              {"signatureHelpProvider", {{"triggerCharacters", {"(", ","}}}}}},
            {"serverInfo", {{"name", "orlnls"}, {"version", "1.0.0"}}}};
  }
  if (method == "shutdown") {
    shutdown_ = true;
    return nullptr;
  }
  if (method == "textDocument/hover")
    return hover(params);
  if (method == "textDocument/definition")
    return definition(params);
  if (method == "textDocument/documentSymbol")
    return document_symbols(params);
  if (method == "textDocument/completion")
    return completion(params);
  if (method == "textDocument/signatureHelp")
    return signature_help(params);
  return json(json::value_t::discarded);
}

void Server::notification(const std::string &method, const json &params) {
  if (method == "textDocument/didOpen" || method == "textDocument/didChange") {
    const json &doc = member(params, "textDocument");
    std::string uri = string_member(doc, "uri");
    std::string path = uri_to_path(uri);
    if (path.empty())
      throw invalid_params{"only file URIs are served"};
    path = normal_path(path, "/");
    std::string text;
    if (method == "textDocument/didOpen") {
      text = string_member(doc, "text");
    } else {
      const json &changes = member(params, "contentChanges");
      if (!changes.is_array() || changes.empty())
        throw invalid_params{"\"contentChanges\" must be a non-empty array"};
      // Each change carries a full text, so the last one in the array is the final state and the
      // earlier ones can be skipped.
      text = string_member(changes.back(), "text"); // full text only
      // Has to come before the lookup with [] below, which would quietly create the document.
      if (documents_.find(path) == documents_.end())
        throw invalid_params{"change of a document that is not open"};
    }
    Document &d = documents_[path];
    d.uri = uri;
    d.path = path;
    d.text = std::make_shared<const std::string>(std::move(text));
    // The old index describes the old text. index_of() builds a new one when it is next asked, so
    // several changes in a row cost one build.
    d.index.reset();
    const json &version = member(doc, "version");
    if (version.is_number_integer())
      d.version = version.get<long long>();
    schedule(path);
    return;
  }
  if (method == "textDocument/didSave") {
    std::string path = normal_path(uri_to_path(string_member(member(params, "textDocument"), "uri")), "/");
    // Forces the next index_of() to read the file again, whatever its stamp and size say.
    diskindex_.erase(path);
    if (!root_.empty() && path == root_ + "/vesk.json")
      load_config();
    // The saved file may be included by any open document, and a new vesk.json may change the
    // options of them all, so everything open is checked again.
    for (const auto &[p, d] : documents_)
      schedule(p);
    return;
  }
  if (method == "textDocument/didClose") {
    std::string path = normal_path(uri_to_path(string_member(member(params, "textDocument"), "uri")), "/");
    documents_.erase(path);
    due_.erase(path);
    // The files that the closed program's check reported on are collected before its results are
    // erased; without this set, publish() would not visit them and their old diagnostics would
    // stay on the client's screen.
    std::set<std::string> touched;
    auto found = found_.find(path);
    if (found != found_.end()) {
      for (const auto &[file, list] : found->second)
        touched.insert(file);
      found_.erase(found);
    }
    touched.insert(path);
    // the file's own diagnostics go with it; those of other checks stay
    for (auto &[owner, files] : found_)
      files.erase(path);
    publish(touched);
    // Open programs may include the closed file, whose text now comes from disk again instead of
    // from the editor's buffer, so their results can change.
    for (const auto &[p, d] : documents_)
      if (!is_include_file(p))
        schedule(p);
    return;
  }
  // everything else ("initialized", "$/cancelRequest", settings, ...) is
  // of no use to this server
}

// ---- workspace -----------------------------------------------------------------

void Server::load_config() {
  // Everything goes back to its default first, so that a setting removed from vesk.json, or the
  // whole file deleted, takes effect on a reload.
  config_includes_.clear();
  config_options_.clear();
  prefix_ = "default.inc";
  timeout_ms_ = 5000;
  config_error_.clear();
  if (root_.empty())
    return;
  std::string path = root_ + "/vesk.json";
  // Stored before the read and even when the file is missing: the -1 lets run_checks() notice a
  // vesk.json that appears later.
  config_stamp_ = stamp_of(path);
  std::string text;
  if (!read_file(path, text, 1u << 20))
    return;
  try {
    json config = json::parse(text);
    if (!config.is_object())
      throw std::runtime_error("vesk.json must hold an object");
    // A missing "include" is null, and a loop over null runs zero times, so the member is
    // optional.
    for (const json &dir : member(config, "include")) {
      if (!dir.is_string())
        throw std::runtime_error("\"include\" must be a list of folder names");
      config_includes_.push_back(normal_path(dir.get<std::string>(), root_));
    }
    for (const json &option : member(config, "options")) {
      if (!option.is_string())
        throw std::runtime_error("\"options\" must be a list of compiler options");
      std::string o = option.get<std::string>();
      if (is_dropped_option(o))
        continue;
      // Include folders given as options join the configured ones, so that resolve_include() and
      // the compilation search the same list: "-ilib" becomes the folder lib under the root. A
      // bare "-i" names no folder and stays an option.
      if (o.rfind("-i", 0) == 0 && o.size() > 2) {
        config_includes_.push_back(normal_path(o.substr(2), root_));
        continue;
      }
      // The option is noted for closure() and still passed on to the compiler. A bare "-p" leaves
      // the prefix empty, and closure() then adds no prefix file.
      if (o.rfind("-p", 0) == 0)
        prefix_ = o.substr(2);
      config_options_.push_back(o);
    }
    const json &timeout = member(config, "timeout");
    // Kept between 100 ms and ten minutes: 50 becomes 100. Anything but an integer leaves the
    // default of 5000.
    if (timeout.is_number_integer())
      timeout_ms_ = (int)std::clamp<long long>(timeout.get<long long>(), 100, 600000);
  } catch (const std::exception &e) {
    config_error_ = e.what();
    config_includes_.clear();
    config_options_.clear();
    notify("window/showMessage",
           {{"type", 1}, {"message", "orlnls: vesk.json is not used: " + config_error_}});
  }
}

// The order is the search order: configured folders come before the standard one and can replace
// its files.
std::vector<std::string> Server::include_dirs() const {
  std::vector<std::string> dirs = config_includes_;
  dirs.insert(dirs.end(), default_includes_.begin(), default_includes_.end());
  return dirs;
}

// A document open in the editor counts even if it was never saved to disk.
bool Server::exists(const std::string &path) const {
  return documents_.count(path) != 0 || is_file(path);
}

// Finds the file an include line means, or an empty string. Every place is tried with the name as
// written and then with each extension in turn, so "util" finds a file util before util.inc in the
// same folder, and util.vk in an earlier folder before util.inc in a later one.
std::string Server::resolve_include(const Include &include, const std::string &from) const {
  static const char *const extensions[] = {"", ".inc", ".vk", ".vesk"};
  auto attempt = [&](const std::string &base) -> std::string {
    for (const char *ext : extensions) {
      std::string candidate = normal_path(base + ext, root_.empty() ? dir_of(from) : root_);
      if (exists(candidate))
        return candidate;
    }
    return std::string();
  };
  std::string found;
  if (!include.system) {
    // A quoted name is tried from the workspace root first and then beside the including file. An
    // absolute name stands for itself and is not tried anywhere else.
    found = attempt(include.name[0] == '/' || root_.empty() ? include.name : root_ + "/" + include.name);
    if (found.empty() && !from.empty() && include.name[0] != '/')
      found = attempt(dir_of(from) + "/" + include.name);
  }
  // Reached by names in angle brackets and by quoted ones not found above. The first folder that
  // has the file ends the search.
  if (found.empty() && include.name[0] != '/')
    for (const std::string &dir : include_dirs())
      if (!(found = attempt(dir + "/" + include.name)).empty())
        break;
  return found;
}

// The editor's text takes precedence over the disk. For other files the text comes from the cached
// index, so it matches the places recorded there; null means that the file could not be read.
std::shared_ptr<const std::string> Server::text_of(const std::string &path) {
  auto open = documents_.find(path);
  if (open != documents_.end())
    return open->second.text;
  std::shared_ptr<FileIndex> index = index_of(path);
  return index ? index->text : nullptr;
}

// An open document is indexed from its buffer and keeps the index until its next change. A file on
// disk is cached under its path and reused while both modification time and size are the same, so
// each call costs a stat but rarely a read. Null when the file is missing or unreadable.
std::shared_ptr<FileIndex> Server::index_of(const std::string &path) {
  auto open = documents_.find(path);
  if (open != documents_.end()) {
    if (!open->second.index)
      open->second.index = build_index(path, open->second.text);
    return open->second.index;
  }
  long long size = 0;
  long long stamp = stamp_of(path, &size);
  if (stamp < 0)
    return nullptr;
  // The lookup creates an empty entry for a new path, which is why a failed read erases it again.
  // `cached` must not be used after that.
  CachedIndex &cached = diskindex_[path];
  if (cached.index && cached.stamp == stamp && cached.size == size)
    return cached.index;
  std::string text;
  if (!read_file(path, text)) {
    diskindex_.erase(path);
    return nullptr;
  }
  cached.stamp = stamp;
  cached.size = size;
  cached.index = build_index(path, std::make_shared<const std::string>(std::move(text)));
  return cached.index;
}

// The files a compilation of `path` would draw in: the prefix file with its includes, the file
// itself and whatever it includes, directly or not. The prefix goes in front of the queue because
// it is read before the program. Includes that cannot be resolved or read are left out without a
// message.
std::vector<std::shared_ptr<FileIndex>> Server::closure(const std::string &path) {
  std::vector<std::shared_ptr<FileIndex>> files;
  std::set<std::string> seen;
  std::vector<std::string> todo;
  if (!prefix_.empty()) {
    Include prefix;
    prefix.name = prefix_;
    prefix.system = true;
    std::string found = resolve_include(prefix, path);
    if (!found.empty())
      todo.push_back(found);
  }
  todo.push_back(path);
  // breadth first, bounded against include cycles by `seen`
  for (size_t k = 0; k < todo.size() && files.size() < 1000; k++) {
    // A file can be queued twice before its first visit, when two files include it, so the test on
    // the way out of the queue is needed besides the one on the way in.
    if (!seen.insert(todo[k]).second)
      continue;
    std::shared_ptr<FileIndex> index = index_of(todo[k]);
    if (!index)
      continue;
    files.push_back(index);
    for (const Include &include : index->includes) {
      std::string found = resolve_include(include, todo[k]);
      if (!found.empty() && !seen.count(found))
        todo.push_back(found);
    }
  }
  return files;
}

// The files whose globals are visible from `path`, its own closure first. Order matters to the
// callers: find_symbol() and completion() prefer what they meet first.
std::vector<std::shared_ptr<FileIndex>> Server::scope_of(const std::string &path) {
  std::vector<std::shared_ptr<FileIndex>> files = closure(path);
  // an include file also sees what the open programs that include it see
  std::set<std::string> have;
  for (const auto &f : files)
    have.insert(f->path);
  std::vector<std::string> mains;
  for (const auto &[p, d] : documents_)
    if (p != path)
      mains.push_back(p);
  for (const std::string &main : mains) {
    std::vector<std::shared_ptr<FileIndex>> other = closure(main);
    // Only programs that reach this file count: if main.vk includes a.inc and b.inc, a.inc also
    // sees the globals of b.inc and main.vk, though it includes neither.
    bool includes = std::any_of(other.begin(), other.end(),
                                [&](const auto &f) { return f->path == path; });
    if (!includes)
      continue;
    for (const auto &f : other)
      if (have.insert(f->path).second)
        files.push_back(f);
  }
  return files;
}

// Finds the open document a request is about, or throws so that the client gets an error. The
// result points into documents_ and is good until that entry is erased.
Document *Server::document(const json &params) {
  std::string uri = string_member(member(params, "textDocument"), "uri");
  std::string path = uri_to_path(uri);
  if (path.empty())
    throw invalid_params{"only file URIs are served"};
  auto found = documents_.find(normal_path(path, "/"));
  if (found == documents_.end())
    throw invalid_params{"the document is not open"};
  return &found->second;
}

// ---- checks and diagnostics ------------------------------------------------------

void Server::schedule(const std::string &path) {
  // A set, so a file changed ten times before the next check is checked once.
  due_.insert(path);
}

void Server::run_checks() {
  // Catches changes of vesk.json made outside the editor, for which no didSave arrives.
  if (!root_.empty() && stamp_of(root_ + "/vesk.json") != config_stamp_)
    load_config();
  std::set<std::string> due;
  // Taken over as a whole, leaving due_ empty, so that run() can go back to waiting for input
  // afterwards.
  due.swap(due_);
  std::set<std::string> mains;
  std::set<std::string> alone;
  for (const std::string &path : due) {
    // The document may have been closed since it was scheduled.
    if (!documents_.count(path))
      continue;
    if (!is_include_file(path))
      mains.insert(path);
    // every open program that includes the file is checked again
    bool included = false;
    for (const auto &[p, d] : documents_) {
      if (p == path || is_include_file(p))
        continue;
      std::vector<std::shared_ptr<FileIndex>> files = closure(p);
      if (std::any_of(files.begin(), files.end(), [&](const auto &f) { return f->path == path; })) {
        mains.insert(p);
        included = true;
      }
    }
    // An include file that no open program uses is compiled by itself, so that its errors still
    // show.
    if (is_include_file(path) && !included)
      alone.insert(path);
  }
  for (const std::string &path : mains)
    check(path, false);
  // Programs and lone include files are kept in sets, so a program reached through several changed
  // files is compiled once.
  for (const std::string &path : alone)
    check(path, true);
}

// Compiles one file and replaces all that an earlier check of the same file found. Results are
// kept per checked program and, within it, per file, so that a new check of one program leaves the
// findings of the others alone.
void Server::check(const std::string &mainpath, bool standalone) {
  CheckSetup setup;
  setup.mainfile = mainpath;
  setup.workdir = root_.empty() ? dir_of(mainpath) : root_;
  setup.includes = config_includes_;
  setup.options = config_options_;
  setup.outdir = tempdir_;
  setup.timeout_ms = timeout_ms_;
  // The compiler gets the text of every open document, so unsaved edits count in included files
  // too.
  for (const auto &[path, d] : documents_)
    setup.buffers[path] = *d.text;
  CheckResult result = run_check(setup);
  lastcheck_ms_ = result.milliseconds;

  std::map<std::string, json> found;
  // Present even without messages, so a program without errors is published with an empty list.
  found[mainpath] = json::array();
  for (const CompilerMessage &m : result.messages) {
    // an include file compiled on its own lacks a program around it
    if (standalone && (m.number == 13 || m.number == 203 || m.number == 4))
      continue;
    // A message without a file name belongs to the main file; relative names are taken from the
    // folder the compiler ran in.
    std::string file = m.file.empty() ? mainpath : normal_path(m.file, setup.workdir);
    if (!found.count(file))
      found[file] = json::array();
    found[file].push_back(diagnostic(m, file));
  }
  // A compilation that was cut short or crashed may have reported nothing, which would look like
  // success, so the main file gets an error on its first line in addition to whatever messages
  // came through.
  if (result.abandoned || result.crashsignal != 0) {
    std::string text =
        result.abandoned
            ? "the check was abandoned: the compilation ran longer than " +
                  std::to_string(setup.timeout_ms) + " ms"
            : "the check was abandoned: the compilation ended with signal " +
                  std::to_string(result.crashsignal);
    found[mainpath].push_back({{"range", range(0, 0, 0, 0)},
                               {"severity", 1},
                               {"source", "orlnls"},
                               {"message", text}});
  }
  // The union of the files reported on last time and now. One that had errors before and has none
  // now must be published too, or the client would keep showing the old ones.
  std::set<std::string> touched;
  for (const auto &[file, list] : found_[mainpath])
    touched.insert(file);
  for (const auto &[file, list] : found)
    touched.insert(file);
  found_[mainpath] = std::move(found);
  publish(touched);
}

json Server::diagnostic(const CompilerMessage &m, const std::string &path) {
  int last = std::max(0, m.line - 1);
  int first = m.firstline > 0 && m.firstline <= m.line ? m.firstline - 1 : last;
  int startcol = 0, endcol = 0;
  std::shared_ptr<const std::string> text = text_of(path);
  if (text) {
    LineTable lines(*text);
    // The text may have fewer lines than the message assumes, so both ends are pulled back into it
    // before a line is fetched.
    if (last >= lines.count())
      last = std::max(0, lines.count() - 1);
    if (first > last)
      first = last;
    // Without a name to mark, the range runs from the first character that is not a blank to the
    // end of the last line.
    std::string_view head = lines.line(first);
    size_t lead = head.find_first_not_of(" \t");
    startcol = lead == std::string_view::npos ? 0 : (int)lead;
    endcol = (int)lines.line(last).size();
    // a message about a named symbol marks the name: on the lines of the
    // range, or for an unused symbol (reported where its block ends) on
    // the nearest line above that declares it
    size_t q1 = m.text.find('"');
    size_t q2 = q1 == std::string::npos ? q1 : m.text.find('"', q1 + 1);
    // Only the first quoted part of the message is used, and an empty pair of quotes is not a
    // name.
    if (q2 != std::string::npos && q2 > q1 + 1) {
      std::string name = m.text.substr(q1 + 1, q2 - q1 - 1);
      auto find_on = [&](int l) -> int {
        std::string_view line = lines.line(l);
        for (size_t at = line.find(name); at != std::string_view::npos;
             at = line.find(name, at + 1)) {
          // The name must stand alone: "i" is not found within "index", and the search goes on
          // behind such a hit.
          bool left = at == 0 || !is_name_char(line[at - 1]);
          bool right = at + name.size() >= line.size() || !is_name_char(line[at + name.size()]);
          if (left && right)
            return (int)at;
        }
        return -1;
      };
      int lowest = first;
      if (m.number == 203 || m.number == 204)
        lowest = std::max(0, first - 2000);
      // Searching upwards from the last line finds the nearest place first. If the name is
      // nowhere, the range set before stays.
      for (int l = last; l >= lowest; l--) {
        int at = find_on(l);
        if (at >= 0) {
          first = last = l;
          startcol = at;
          endcol = at + (int)name.size();
          break;
        }
      }
    }
    // Searching and clamping work in bytes; LSP counts UTF-16 units, so the columns are converted
    // last, when the lines are final.
    startcol = lines.utf16(first, startcol);
    endcol = lines.utf16(last, endcol);
  }
  int cls = m.number / 100;
  // The hundreds of the number give the severity: 203 / 100 is 2, a warning, and all other classes
  // are errors.
  return {{"range", range(first, startcol, last, endcol)},
          {"severity", cls == 2 ? 2 : 1},
          {"code", m.number},
          {"source", "orlnls"},
          {"message", m.text}};
}

// LSP replaces a file's diagnostics as a whole with each notification, so the list is gathered
// from the checks of all programs, not just the latest. An empty list clears the file.
void Server::publish(const std::set<std::string> &paths) {
  for (const std::string &path : paths) {
    json list = json::array();
    for (const auto &[owner, files] : found_) {
      auto found = files.find(path);
      if (found == files.end())
        continue;
      // Two programs that include the same faulty file report the same error; it is shown once.
      for (const json &d : found->second)
        if (std::find(list.begin(), list.end(), d) == list.end())
          list.push_back(d);
    }
    json params = {{"uri", path_to_uri(path)}, {"diagnostics", list}};
    auto open = documents_.find(path);
    if (open != documents_.end()) {
      // The client's own spelling of the URI is used for an open document, since path_to_uri() may
      // write the same path differently. The version tells the client which text the diagnostics
      // belong to.
      params["uri"] = open->second.uri;
      params["version"] = open->second.version;
    }
    notify("textDocument/publishDiagnostics", std::move(params));
  }
}

// ---- features ---------------------------------------------------------------------

const Symbol *Server::find_symbol(const std::string &path, int line, const std::string &word,
                                  std::string &file) {
  // Happens when the cursor touches no name; there is nothing to look up then.
  if (word.empty())
    return nullptr;
  std::shared_ptr<FileIndex> own = index_of(path);
  const Symbol *best = nullptr;
  if (own) {
    for (const Symbol &s : own->locals)
      if (s.name == word && line >= s.scopefirst && line <= s.scopelast &&
          (best == nullptr || s.scopefirst >= best->scopefirst))
        best = &s;
    if (best != nullptr) {
      file = path;
      return best;
    }
  }
  // a definition beats a prototype, anything beats a state of that name
  const Symbol *state = nullptr;
  std::string statefile;
  for (const auto &index : scope_of(path)) {
    for (const Symbol &s : index->globals) {
      if (s.name != word)
        continue;
      if (s.kind == SymbolKind::State) {
        // Remembered only as a fallback, used when no other global of that name turns up.
        if (state == nullptr) {
          state = &s;
          statefile = index->path;
        }
        continue;
      }
      // The first match stays unless it is a prototype and a real definition follows, so a
      // definition in a later file still wins over a forward declaration in an earlier one.
      if (best == nullptr || (best->prototype && !s.prototype)) {
        best = &s;
        file = index->path;
      }
    }
  }
  if (best == nullptr && state != nullptr) {
    file = statefile;
    return state;
  }
  return best;
}

json Server::hover(const json &params) {
  Document *doc = document(params);
  const json &pos = member(params, "position");
  int line = int_member(pos, "line");
  LineTable lines(*doc->text);
  // LSP columns count UTF-16 units, while the index and word_at() count bytes, so the position is
  // converted on the way in and the range on the way out.
  int column = lines.bytes(line, int_member(pos, "character"));
  int start = 0;
  std::string word = word_at(lines.line(line), column, &start);
  std::string file;
  const Symbol *s = find_symbol(doc->path, line, word, file);
  if (s == nullptr)
    return nullptr;
  return {{"contents", {{"kind", "markdown"}, {"value", hover_text(*s, file)}}},
          {"range", range(line, lines.utf16(line, start), line,
                          lines.utf16(line, start + (int)word.size()))}};
}

json Server::definition(const json &params) {
  Document *doc = document(params);
  const json &pos = member(params, "position");
  int line = int_member(pos, "line");
  LineTable lines(*doc->text);
  int column = lines.bytes(line, int_member(pos, "character"));
  std::string word = word_at(lines.line(line), column);
  std::string file;
  const Symbol *s = find_symbol(doc->path, line, word, file);
  if (s == nullptr)
    return nullptr;
  std::shared_ptr<const std::string> text = text_of(file);
  int first = s->column, last = s->column + (int)s->name.size();
  // The conversion needs the text of the file that holds the declaration, not of the one the
  // request came from. Without that text the byte columns are sent as they are.
  if (text) {
    LineTable target(*text);
    first = target.utf16(s->line, first);
    last = target.utf16(s->line, last);
  }
  auto open = documents_.find(file);
  return {{"uri", open != documents_.end() ? open->second.uri : path_to_uri(file)},
          {"range", range(s->line, first, s->line, last)}};
}

json Server::document_symbols(const json &params) {
  Document *doc = document(params);
  std::shared_ptr<FileIndex> index = index_of(doc->path);
  LineTable lines(*doc->text);
  json result = json::array();
  // Names of functions with a body in this file. Their prototypes are left out of the outline
  // below, while a prototype without a definition here keeps its entry.
  std::set<std::string> defined;
  for (const Symbol &s : index->globals)
    if (s.kind == SymbolKind::Function && !s.prototype)
      defined.insert(s.name);
  auto entry = [&](const Symbol &s) {
    int first = lines.utf16(s.line, s.column);
    int last = lines.utf16(s.line, s.column + (int)s.name.size());
    // Guards against a last line that was not set: 0 would put the end of the range before its
    // start.
    int endline = std::max(s.line, s.lastline);
    return json{{"name", s.kind == SymbolKind::State && !s.parent.empty()
                             ? s.parent + ":" + s.name
                             : s.name},
                {"detail", s.declaration},
                {"kind", symbol_kind(s)},
                {"range", range(s.line, 0, endline, (int)lines.line(endline).size())},
                {"selectionRange", range(s.line, first, s.line, last)}};
  };
  json *enumeration = nullptr;
  std::string enumname;
  for (const Symbol &s : index->globals) {
    if (s.kind == SymbolKind::Function && s.prototype && defined.count(s.name))
      continue;
    // `enumeration` points into `result`, where the next push_back may move the elements. That is
    // why fields go straight into the children of the enumeration, and why every other entry added
    // resets or replaces the pointer. A field without its enumeration just before it becomes an
    // entry of its own.
    if (s.kind == SymbolKind::EnumField && enumeration != nullptr && s.parent == enumname) {
      (*enumeration)["children"].push_back(entry(s));
      continue;
    }
    result.push_back(entry(s));
    if (s.kind == SymbolKind::Enumeration) {
      result.back()["children"] = json::array();
      enumeration = &result.back();
      enumname = s.name;
    } else {
      enumeration = nullptr;
    }
  }
  return result;
}

json Server::completion(const json &params) {
  Document *doc = document(params);
  const json &pos = member(params, "position");
  int line = int_member(pos, "line");
  LineTable lines(*doc->text);
  int column = lines.bytes(line, int_member(pos, "character"));
  std::string_view text = lines.line(line);
  // Only what stands left of the cursor is the prefix: with the cursor after "pri" in "print" it
  // is "pri". An empty prefix matches everything.
  int start = std::min<int>(column, (int)text.size());
  while (start > 0 && is_name_char(text[(size_t)start - 1]))
    start--;
  std::string prefix(text.substr((size_t)start, (size_t)(column - start)));
  json items = json::array();
  std::set<std::string> seen;
  // The first symbol of a name wins, so the order of the calls below settles what hides what:
  // locals, then globals, then keywords. The comparison is case-sensitive.
  auto add = [&](const Symbol &s) {
    if (s.name.compare(0, prefix.size(), prefix) != 0 || !seen.insert(s.name).second)
      return;
    json item = {{"label", s.name}, {"kind", completion_kind(s)}, {"detail", s.declaration}};
    if (!s.doc.empty())
      item["documentation"] = {{"kind", "markdown"}, {"value", s.doc}};
    items.push_back(std::move(item));
  };
  // Not null here: the document is open, and index_of() builds an index for every open one.
  std::shared_ptr<FileIndex> own = index_of(doc->path);
  // innermost locals first
  std::vector<const Symbol *> locals;
  for (const Symbol &s : own->locals)
    if (line >= s.scopefirst && line <= s.scopelast)
      locals.push_back(&s);
  // The scope that starts last is the innermost, so its variable is added before an outer one of
  // the same name, which add() then rejects.
  std::sort(locals.begin(), locals.end(),
            [](const Symbol *a, const Symbol *b) { return a->scopefirst > b->scopefirst; });
  for (const Symbol *s : locals)
    add(*s);
  // States are not offered, and a file-scoped global is offered only in its own file.
  for (const auto &index : scope_of(doc->path))
    for (const Symbol &s : index->globals)
      if (s.kind != SymbolKind::State && (!s.isstatic || index->path == doc->path))
        add(s);
  for (const char *word : keywords) {
    std::string w(word);
    if (w.compare(0, prefix.size(), prefix) == 0 && seen.insert(w).second)
      items.push_back({{"label", w}, {"kind", 14}});
  }
  return {{"isIncomplete", false}, {"items", items}};
}

json Server::signature_help(const json &params) {
  Document *doc = document(params);
  const json &pos = member(params, "position");
  int line = int_member(pos, "line");
  LineTable lines(*doc->text);
  int column = lines.bytes(line, int_member(pos, "character"));
  const std::string &text = *doc->text;
  // The scan below works on offsets into the whole text, since a call may spread over several
  // lines.
  size_t cursor = lines.offset(line, column);
  // scan forward from a line start some way back, keeping the open
  // parentheses with the name before each and the commas after it
  int from = std::max(0, line - 40);
  size_t at = lines.offset(from, 0);
  // One bracket still open at the cursor. Brackets and braces are kept as well, so that the commas
  // inside them count for them and not for the call around them.
  struct Open {
    char bracket;
    std::string name;
    int commas;
  };
  std::vector<Open> open;
  while (at < cursor) {
    char c = text[at];
    if (c == '/' && at + 1 < cursor && text[at + 1] == '/') {
      while (at < cursor && text[at] != '\n')
        at++;
      continue;
    }
    if (c == '/' && at + 1 < cursor && text[at + 1] == '*') {
      // A comment that is not closed before the cursor swallows the rest; the scan ends there.
      size_t end = text.find("*/", at + 2);
      at = end == std::string::npos || end + 2 > cursor ? cursor : end + 2;
      continue;
    }
    if (c == '"' || c == '\'') {
      at++;
      // Brackets and commas inside strings must not count. A caret escapes the next character, so
      // ^" does not end the string, and an unclosed string ends with its line.
      while (at < cursor && text[at] != c && text[at] != '\n') {
        if (text[at] == '^')
          at++;
        at++;
      }
      at++;
      continue;
    }
    if (c == '(' || c == '[' || c == '{') {
      // Blanks between the name and the parenthesis are allowed: "foo (" gives "foo". In "(a + b)"
      // used as a mere grouping the name is empty, and the search below passes over it.
      size_t end = at;
      while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\t'))
        end--;
      size_t begin = end;
      while (begin > 0 && is_name_char(text[begin - 1]))
        begin--;
      open.push_back({c, c == '(' ? text.substr(begin, end - begin) : std::string(), 0});
    } else if (c == ')' || c == ']' || c == '}') {
      // A closing bracket whose partner lies before the start of the scan finds nothing to remove.
      if (!open.empty())
        open.pop_back();
    } else if (c == ',' && !open.empty()) {
      open.back().commas++;
    } else if (c == ';' || (c == '{' && open.empty())) {
      // A semicolon ends the statement, so brackets left open before it no longer matter.
      open.clear();
    }
    at++;
  }
  // From the innermost bracket outwards to the first named parenthesis. In "f(a, g(b, c), " the
  // call of g is closed again, and f has two commas, so its third parameter, number 2, is active.
  for (auto it = open.rbegin(); it != open.rend(); ++it) {
    if (it->bracket != '(' || it->name.empty())
      continue;
    std::string file;
    const Symbol *s = find_symbol(doc->path, line, it->name, file);
    // A named parenthesis that is no known function, such as that of "if", ends the search with no
    // help, even if a call is open further out.
    if (s == nullptr || (s->kind != SymbolKind::Function && s->kind != SymbolKind::Native))
      return nullptr;
    std::string label = s->name + "(";
    json parameters = json::array();
    for (size_t k = 0; k < s->params.size(); k++) {
      if (k > 0)
        label += ", ";
      // Parameters are given as start and end offsets within the label, so the offsets are taken
      // before the text is appended. After "open(" a parameter "name[]" gets 5 and 11, and the
      // next one starts at 13, behind the comma and the blank.
      json p = {{"label", {(int)label.size(), (int)(label.size() + s->params[k].text.size())}}};
      if (!s->params[k].doc.empty())
        p["documentation"] = {{"kind", "markdown"}, {"value", s->params[k].doc}};
      parameters.push_back(std::move(p));
      label += s->params[k].text;
    }
    label += ")";
    int active = it->commas;
    // All further arguments belong to the "..." at the end: with two parameters and three commas
    // the active one is 1. Without variable arguments the number is passed on as counted.
    if (!s->params.empty() && s->params.back().name == "..." &&
        active >= (int)s->params.size())
      active = (int)s->params.size() - 1;
    json signature = {{"label", label}, {"parameters", parameters}};
    if (!s->doc.empty())
      signature["documentation"] = {{"kind", "markdown"}, {"value", s->doc}};
    return {{"signatures", {signature}}, {"activeSignature", 0}, {"activeParameter", active}};
  }
  return nullptr;
}

} // namespace orlnls

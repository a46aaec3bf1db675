// The language server: documents, workspace settings, the checks and the
// answers to the editor's requests.
#ifndef VESK_LSP_SERVER_H
#define VESK_LSP_SERVER_H

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "check.h"
#include "index.h"
#include "transport.h"

namespace orlnls {

using json = nlohmann::json;

// An open document.
struct Document {
  std::string uri;
  std::string path;
  std::shared_ptr<const std::string> text;
  long long version = 0;
  std::shared_ptr<FileIndex> index; // built when first needed
};

class Server {
public:
  // `tempdir`: a private folder for the object files of the checks.
  Server(Transport &transport, std::string tempdir);
  // Serves until "exit" or the end of the input; the exit status.
  int run();
  // Answers one message body (for tests and the loop); messages to send
  // go to the transport.
  void handle_body(const std::string &body);
  // Runs the checks that are due.
  void run_checks();
  bool checks_due() const { return !due_.empty(); }
  // Wall time of the last compilation in milliseconds.
  double last_check_ms() const { return lastcheck_ms_; }

private:
  void send(const json &message);
  void reply(const json &id, json result);
  void reply_error(const json &id, int code, const std::string &message);
  void notify(const std::string &method, json params);
  void dispatch(const json &message);
  json request(const std::string &method, const json &params);
  void notification(const std::string &method, const json &params);

  // workspace
  void load_config();
  std::vector<std::string> include_dirs() const;
  bool exists(const std::string &path) const;
  std::string resolve_include(const Include &include, const std::string &from) const;
  std::shared_ptr<FileIndex> index_of(const std::string &path);
  std::vector<std::shared_ptr<FileIndex>> closure(const std::string &path);
  std::vector<std::shared_ptr<FileIndex>> scope_of(const std::string &path);
  Document *document(const json &params);
  std::shared_ptr<const std::string> text_of(const std::string &path);

  // checks and diagnostics
  void schedule(const std::string &path);
  void check(const std::string &mainpath, bool standalone);
  void publish(const std::set<std::string> &paths);
  json diagnostic(const CompilerMessage &message, const std::string &path);

  // features
  const Symbol *find_symbol(const std::string &path, int line, const std::string &word,
                            std::string &file);
  json hover(const json &params);
  json definition(const json &params);
  json document_symbols(const json &params);
  json completion(const json &params);
  json signature_help(const json &params);

  Transport &transport_;
  std::string tempdir_;
  bool initialized_ = false;
  bool shutdown_ = false;
  bool exit_ = false;
  std::string root_;            // workspace folder, or empty
  std::vector<std::string> config_includes_; // absolute
  std::vector<std::string> config_options_;
  std::string prefix_ = "default.inc";
  int timeout_ms_ = 5000;
  std::string config_error_;
  long long config_stamp_ = -1;
  std::vector<std::string> default_includes_; // beside the server
  std::map<std::string, Document> documents_; // by path
  struct CachedIndex {
    long long stamp = 0;
    long long size = 0;
    std::shared_ptr<FileIndex> index;
  };
  std::map<std::string, CachedIndex> diskindex_;
  std::set<std::string> due_; // paths of documents to check
  // diagnostics by the main file whose check found them, then by file
  std::map<std::string, std::map<std::string, json>> found_;
  double lastcheck_ms_ = 0;
};

} // namespace orlnls

#endif

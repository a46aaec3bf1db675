// The report as an HTML page, through libxslt (see htmlpage.h).
#include "htmlpage.h"

#include "driver.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libxml/parser.h>
#include <libxml/xmlerror.h>
#include <libxslt/security.h>
#include <libxslt/transform.h>
#include <libxslt/xsltInternals.h>
#include <libxslt/xsltutils.h>

namespace {

// The first message libxml2 or libxslt reports during one page, kept as
// one line for the driver's message. The libraries send a message in
// pieces; it is complete at its first line end, and later ones are dropped.
struct Messages {
  std::string first;
  bool complete = false;
};

void collect(void *context, const char *format, ...) {
  Messages *messages = static_cast<Messages *>(context);
  if (messages == nullptr || messages->complete)
    return;
  char text[512];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  for (const char *c = text; *c != '\0' && !messages->complete; c++) {
    if (*c == '\n')
      messages->complete = !messages->first.empty();
    else if (messages->first.size() < 400)
      messages->first += *c == '\r' || *c == '\t' ? ' ' : *c;
  }
}

// Sends the libraries' messages to `messages` while it lives, and puts the
// defaults back afterwards.
class MessageCatcher {
public:
  explicit MessageCatcher(Messages &messages) {
    xmlSetGenericErrorFunc(&messages, collect);
    xsltSetGenericErrorFunc(&messages, collect);
  }
  ~MessageCatcher() {
    xmlSetGenericErrorFunc(nullptr, nullptr);
    xsltSetGenericErrorFunc(nullptr, nullptr);
  }
  MessageCatcher(const MessageCatcher &) = delete;
  MessageCatcher &operator=(const MessageCatcher &) = delete;
};

// Forbids every file and network access of a transformation (document(),
// xsl:include and xsl:import of other files, extension elements that
// write files).
xsltSecurityPrefsPtr locked_prefs() {
  xsltSecurityPrefsPtr prefs = xsltNewSecurityPrefs();
  if (prefs == nullptr)
    return nullptr;
  for (xsltSecurityOption option : {XSLT_SECPREF_READ_FILE, XSLT_SECPREF_WRITE_FILE,
                                    XSLT_SECPREF_CREATE_DIRECTORY, XSLT_SECPREF_READ_NETWORK,
                                    XSLT_SECPREF_WRITE_NETWORK})
    xsltSetSecurityPrefs(prefs, option, xsltSecurityForbid);
  return prefs;
}

std::string reason(const Messages &messages, const char *fallback) {
  std::string text = messages.first;
  while (!text.empty() && text.back() == ' ')
    text.pop_back();
  return text.empty() ? std::string(fallback) : text;
}

// Writes `text` to `path` through a private temporary file in the same
// folder, renamed over `path` only once complete.
bool write_whole(const std::string &path, const char *text, size_t length, std::string &error) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  std::string pattern = dir + ".orlncc-page.XXXXXX";
  std::vector<char> temp(pattern.begin(), pattern.end());
  temp.push_back('\0');
  int fd = mkstemp(temp.data());
  if (fd < 0) {
    error = "cannot create a file in the folder of " + path + ": " + strerror(errno);
    return false;
  }
  mode_t mask = umask(0);
  umask(mask);
  bool okay = fchmod(fd, 0666 & ~mask) == 0;
  for (size_t done = 0; okay && done < length;) {
    ssize_t n = write(fd, text + done, length - done);
    if (n <= 0)
      okay = false;
    else
      done += (size_t)n;
  }
  if (close(fd) != 0)
    okay = false;
  if (okay && rename(temp.data(), path.c_str()) != 0)
    okay = false;
  if (!okay) {
    error = "cannot write " + path + ": " + strerror(errno != 0 ? errno : EIO);
    unlink(temp.data());
  }
  return okay;
}

bool is_regular(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

} // namespace

bool write_report_page(const std::string &xmlpath, const std::string &xslpath,
                       const std::string &htmlpath, std::string &error) {
  // Both inputs are files the compiler wrote or shipped; still, they are
  // read without the network and without substituting entities.
  const int parseflags = XML_PARSE_NONET | XML_PARSE_NOWARNING;
  if (!is_regular(xslpath)) {
    error = "stylesheet " + xslpath + " not found";
    return false;
  }
  if (!is_regular(xmlpath)) {
    error = "report " + xmlpath + " not found";
    return false;
  }
  xmlInitParser();
  Messages messages;
  bool okay = false;
  {
    MessageCatcher catcher(messages);
    xsltSecurityPrefsPtr prefs = locked_prefs();
    xsltSecurityPrefsPtr oldprefs = xsltGetDefaultSecurityPrefs();
    // The stylesheet's own xsl:import and xsl:include are checked against
    // the default preferences while it is compiled.
    xsltSetDefaultSecurityPrefs(prefs);
    xmlDocPtr styledoc = prefs != nullptr ? xmlReadFile(xslpath.c_str(), nullptr, parseflags) : nullptr;
    xsltStylesheetPtr style = styledoc != nullptr ? xsltParseStylesheetDoc(styledoc) : nullptr;
    if (style == nullptr) {
      if (styledoc != nullptr)
        xmlFreeDoc(styledoc);
      error = "cannot read the stylesheet " + xslpath + ": " +
              reason(messages, "not a valid stylesheet");
    } else {
      xmlDocPtr report = xmlReadFile(xmlpath.c_str(), nullptr, parseflags);
      if (report == nullptr) {
        error = "cannot read the report " + xmlpath + ": " + reason(messages, "not valid XML");
      } else {
        xsltTransformContextPtr context = xsltNewTransformContext(style, report);
        xmlDocPtr page = nullptr;
        if (context != nullptr && xsltSetCtxtSecurityPrefs(prefs, context) == 0)
          page = xsltApplyStylesheetUser(style, report, nullptr, nullptr, nullptr, context);
        bool stopped = context == nullptr || context->state != XSLT_STATE_OK;
        xmlChar *text = nullptr;
        int length = 0;
        if (page == nullptr || stopped) {
          error = "cannot make the page from " + xmlpath + ": " +
                  reason(messages, "the transformation failed");
        } else if (xsltSaveResultToString(&text, &length, page, style) != 0 || length < 0) {
          error = "cannot make the page from " + xmlpath + ": out of memory";
        } else {
          okay = write_whole(htmlpath, text != nullptr ? (const char *)text : "", (size_t)length,
                             error);
        }
        xmlFree(text);
        if (page != nullptr)
          xmlFreeDoc(page);
        if (context != nullptr)
          xsltFreeTransformContext(context);
        xmlFreeDoc(report);
      }
      xsltFreeStylesheet(style);
    }
    xsltSetDefaultSecurityPrefs(oldprefs);
    if (prefs != nullptr)
      xsltFreeSecurityPrefs(prefs);
    else
      error = "out of memory";
  }
  xsltCleanupGlobals();
  xmlCleanupParser();
  return okay;
}

namespace {

// A copy of `path` with its extension (from the last "." of the file name
// that is not its first character) set to `extension`; with `keepdir`
// false only the file name is kept.
std::string changeext(const std::string &path, const char *extension, bool keepdir) {
  std::string result = path;
  size_t slash = result.rfind('/');
  if (!keepdir && slash != std::string::npos) {
    result.erase(0, slash + 1);
    slash = std::string::npos;
  }
  size_t dot = result.rfind('.');
  size_t namestart = slash == std::string::npos ? 0 : slash + 1;
  if (dot != std::string::npos && (dot < namestart || dot == 0 || result[dot - 1] == '/'))
    dot = std::string::npos;
  if (dot != std::string::npos)
    result.erase(dot);
  result += '.';
  result += extension;
  return result;
}

} // namespace

std::string report_name(int argc, char *const *argv) {
  bool wanted = false;
  bool fromsource = false; // the name comes from the first source
  std::string name;
  const char *firstsource = nullptr;
  for (int i = 1; i < argc; i++) {
    const char *arg = argv[i];
    if (arg == nullptr || arg[0] == '\0')
      continue;
    if (arg[0] == '-') {
      if (arg[1] != 'r')
        continue;
      const char *value = arg + 2;
      if (*value == ':' || *value == '=')
        value++;
      wanted = true;
      if (*value != '\0') {
        // The compiler adds ".xml" only to a name without an extension.
        std::string given(value);
        std::string withxml = changeext(given, "xml", true);
        size_t slash = given.rfind('/');
        size_t dot = given.rfind('.');
        size_t start = slash == std::string::npos ? 0 : slash + 1;
        bool hasext = dot != std::string::npos && dot > start;
        name = hasext ? given : withxml;
        fromsource = false;
      } else {
        name.clear();
        fromsource = true;
      }
    } else if (arg[0] != '@' && strchr(arg, '=') == nullptr && firstsource == nullptr) {
      firstsource = arg;
    }
  }
  if (!wanted)
    return std::string();
  if (fromsource || name.empty())
    return firstsource != nullptr ? changeext(firstsource, "xml", false) : std::string();
  return name;
}

std::string page_name(const std::string &reportpath) {
  return changeext(reportpath, "html", true);
}

std::string page_stylesheet(const std::string &reportpath, const std::string &driverdir) {
  size_t slash = reportpath.rfind('/');
  std::string beside =
      (slash == std::string::npos ? std::string() : reportpath.substr(0, slash + 1)) + "veskdoc.xsl";
  if (is_regular(beside))
    return beside;
  return driverdir + "include/veskdoc.xsl";
}

// The documentation report as a page: "orlncc --html" writes, beside the
// XML report, a self-contained HTML page made from it with the stylesheet
// veskdoc.xsl, so that the page is readable in a browser opened on a file
// (which refuses to apply a stylesheet by itself) and never differs from
// what the stylesheet shows.
#ifndef VESK_DRIVER_HTMLPAGE_H
#define VESK_DRIVER_HTMLPAGE_H

#include <string>
#include <vector>

// Transforms the report `xmlpath` with the stylesheet `xslpath` and writes
// the result to `htmlpath`, through a temporary file in the same folder
// that replaces `htmlpath` only when it was written completely. Neither
// file may reach out: no network, no other file is read or written by the
// transformation. False with a one-line reason in `error` on failure
// (then `htmlpath` is left as it was).
bool write_report_page(const std::string &xmlpath, const std::string &xslpath,
                       const std::string &htmlpath, std::string &error);

// The name of the report file the compiler writes for this command line,
// derived as the compiler derives it: "-r<name>" (".xml" added when the
// name has no extension), or "-r" alone for the first source's base name
// with ".xml"; the last "-r" wins. Empty when there is no "-r" or no name
// can be derived (the report then goes to standard output).
std::string report_name(int argc, char *const *argv);

// The page's name for a report: its name with the extension ".html".
std::string page_name(const std::string &reportpath);

// The stylesheet for the page: the one beside the report (the one the
// report refers to), else the one shipped in `<driverdir>include/`.
std::string page_stylesheet(const std::string &reportpath, const std::string &driverdir);

#endif

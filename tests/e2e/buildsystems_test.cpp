// The driver as build systems drive it: the options that only the driver
// reads ("--deps", "--quiet", "--version", "-h"), the dependency file read
// back by make and ninja, and the installed CMake package
// (find_package(Vesk), vesk_add_plugin) building a project outside this
// tree. A test whose build tool is not installed is skipped.
#include "author_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <iostream>
#include <set>
#include <thread>

namespace {

using author::Outcome;
namespace fs = author::fs;

// binary_dir is an inline variable defined earlier in this translation unit, so it is initialised
// before this constant uses it.
const std::string orlncc = author::binary_dir + "/orlncc";

void write_text(const std::string &path, const std::string &text) {
  // Creates the parent folders as needed, so that a test can write "inc/a.inc" into an empty
  // scratch folder in one call.
  fs::create_directories(fs::path(path).parent_path());
  e2e::write_bytes(path, std::vector<uint8_t>(text.begin(), text.end()));
}

// The lines of a log.
std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  // A newline at the end of the text adds no empty line, and empty text gives no lines at all. The
  // quiet tests count on both when they compare numbers of lines.
  while (std::getline(in, line))
    lines.push_back(line);
  return lines;
}

// The names in a folder, hidden ones too.
std::set<std::string> listing(const std::string &dir) {
  // Only direct entries are listed, and a subfolder appears by its own name. As a set, the result
  // can be compared without regard to the order in which the file system returns entries.
  std::set<std::string> names;
  for (const auto &entry : fs::directory_iterator(dir))
    names.insert(entry.path().filename().string());
  return names;
}

// The inode tells whether a file was replaced; the time is used by touch_after to get past a
// reference.
struct FileId {
  ino_t inode = 0;
  struct timespec mtime {};
};

// Device-wide identity and time of a file: the driver replaces a plugin
// through a rename, so a rebuilt plugin has a new inode.
FileId id_of(const std::string &path) {
  struct stat st;
  FileId id;
  // A file that cannot be read by stat keeps the zero values, so check that a plugin exists before
  // comparing its inode.
  if (stat(path.c_str(), &st) == 0) {
    id.inode = st.st_ino;
    id.mtime = st.st_mtim;
  }
  return id;
}

// Strictly later: equal times give false, which keeps touch_after trying. The nanoseconds matter
// only when the seconds agree.
bool later(const struct timespec &a, const struct timespec &b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

// Gives `path` the current time, once the clock has passed the time of
// `than` (file times are coarser than the clock).
void touch_after(const std::string &path, const std::string &than) {
  // The reference is taken once, before the loop, so the target stays put even when both paths
  // name the same file.
  const struct timespec reference = id_of(than).mtime;
  // 300 rounds of 10 ms allow about three seconds. A failed ASSERT or FAIL leaves only this
  // function, and the calling test goes on.
  for (int i = 0; i < 300; i++) {
    // A null times argument sets both times to the current time.
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), nullptr, 0), 0) << path;
    if (later(id_of(path).mtime, reference))
      return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  FAIL() << "the clock did not pass the time of " << than;
}

// "^n" reaches the compiler as these two characters and is its newline escape. The C++ "\n"
// sequences only separate the source lines.
const char *const hello = "#include <console>\nmain()\n{\n    print(\"hello^n\");\n}\n";

// ---- the driver's own options ------------------------------------------------

TEST(DriverOptions, VersionPrintsOneLineAndNeedsNoLibrary) {
  e2e::ScratchDir scratch;
  Outcome r = author::run({orlncc, "--version"}, scratch.path(), scratch.path());
  EXPECT_EQ(r.status, 0);
  // regex_match must cover the whole output, so a banner or a second line would fail the test.
  EXPECT_TRUE(std::regex_match(r.output, std::regex("orlncc \\d+\\.\\d+\\.\\d+ "
                                                   "\\(Orlune compiler 1\\.50-300\\)\n")))
      << r.output;
  // Wherever it stands, and from a driver without its libraries.
  fs::copy_file(orlncc, scratch.path() + "/orlncc");
  // This copy stands alone in the scratch folder, and x.vsk does not exist. Success therefore
  // shows that --version is answered before libraries or sources are needed.
  Outcome alone = author::run({scratch.path() + "/orlncc", "x.vsk", "--version", "-d0"},
                              scratch.path(), scratch.path());
  EXPECT_EQ(alone.status, 0);
  EXPECT_EQ(alone.output, r.output);
}

TEST(DriverOptions, ShortHelpIsTheHelpAndListsTheDriversOptions) {
  e2e::ScratchDir scratch;
  Outcome help = author::run({orlncc, "--help"}, scratch.path(), scratch.path());
  Outcome h = author::run({orlncc, "-h"}, scratch.path(), scratch.path());
  EXPECT_EQ(h.status, 0);
  // Comparing the two outputs ties -h to --help without repeating the help text here; only the
  // driver's own options are looked up by name below.
  EXPECT_EQ(h.output, help.output);
  for (const char *option : {"--deps FILE", "--quiet", "--version"})
    EXPECT_NE(h.output.find(option), std::string::npos) << option << " in\n" << h.output;
  // In first place only, as "--help": elsewhere it reaches the compiler.
  Outcome later_h = author::run({orlncc, "-d1", "-h"}, scratch.path(), scratch.path());
  // Status 1 and the usage text of veskcc show that the compiler itself received the -h.
  EXPECT_EQ(later_h.status, 1);
  EXPECT_NE(later_h.output.find("Usage:   veskcc"), std::string::npos) << later_h.output;
}

// The three command lines place the options before, after and around the source, and use both
// forms, "--deps FILE" and "--deps=FILE".
TEST(DriverOptions, DriverOptionsNeverReachTheCompiler) {
  e2e::ScratchDir scratch;
  write_text(scratch.path() + "/m.vsk", hello);
  // The compiler would refuse each of them with its usage.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"--quiet", "m.vsk", "--deps", "m.d"},
        std::vector<std::string>{"m.vsk", "--deps=m.d", "--quiet", "-d0"},
        std::vector<std::string>{"--deps", "m.d", "-d0", "m.vsk", "--quiet"}}) {
    // The argument lists leave out the program, which author::run expects as the first element
    // with its full path.
    args.insert(args.begin(), orlncc);
    Outcome r = author::run(args, scratch.path(), scratch.path());
    EXPECT_EQ(r.status, 0) << r.output;
    // The build succeeds under --quiet, so a single line of output would mean that an option was
    // passed on or misread.
    EXPECT_EQ(r.output, "");
    EXPECT_TRUE(author::is_file(scratch.path() + "/m.d"));
    // Removed so that the next round cannot pass on the file left by this one.
    fs::remove(scratch.path() + "/m.d");
  }
  // Other double-dash arguments do reach it.
  Outcome other = author::run({orlncc, "m.vsk", "--depsfile"}, scratch.path(), scratch.path());
  // "--depsfile" starts with "--deps" but is a different word. A driver that matched only the
  // beginning would swallow it, and the compiler would not complain.
  EXPECT_EQ(other.status, 1);
  EXPECT_NE(other.output.find("Usage:   veskcc"), std::string::npos) << other.output;
}

// Covers the option as the last argument and the form with an equals sign and nothing after it.
TEST(DriverOptions, DepsWithoutAFileNameFails) {
  e2e::ScratchDir scratch;
  write_text(scratch.path() + "/m.vsk", hello);
  for (std::vector<std::string> args : {std::vector<std::string>{"m.vsk", "--deps"},
                                        std::vector<std::string>{"m.vsk", "--deps="}}) {
    args.insert(args.begin(), orlncc);
    Outcome r = author::run(args, scratch.path(), scratch.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("Option --deps needs a file name.\n"), std::string::npos) << r.output;
    // No plugin and no dependency file may appear. The log that author::run writes into the same
    // folder is already deleted by then, so it is not in the listing.
    EXPECT_EQ(listing(scratch.path()), (std::set<std::string>{"m.vsk"}));
  }
}

// ---- --quiet -----------------------------------------------------------------

struct QuietCase {
  // Shown through SCOPED_TRACE, to tell which row of the table failed.
  const char *name;
  const char *source;
  // Appended after "--quiet m.vsk"; the loud build gets the same options.
  std::vector<std::string> options;
  // The exit status expected from both the quiet and the loud build.
  int status;
  // Only the start is given, so the rest of a message may change without touching the table.
  std::vector<std::string> diagnostics; // the start of each diagnostic line, in order
  const char *lastline;                 // the line after them; "" for none
};

const QuietCase quietcases[] = {
    {"clean build", hello, {}, 0, {}, ""},
    {"debug build that prints its sizes", hello, {"-d2", "-v2"}, 0, {}, ""},
    {"warnings only", "main()\n{\n    new unused;\n}\n", {}, 0,
     {"m.vsk(4) : warning 203:"}, ""},
    {"errors", "main()\n{\n    x = 1;\n}\n", {}, 1,
     {"m.vsk(3) : error 017:", "m.vsk(3) : warning 215:"},
     "Could not locate output file m.ixo (compile failed)."},
    {"fatal error", "#include \"missing\"\nmain()\n{\n}\n", {}, 1,
     {"m.vsk(1) : fatal error 100:"}, "Could not locate output file m.ixo (compile failed)."},
    {"64-bit compilation fails", "#if cellbits == 64\n#error \"64-bit only\"\n#endif\nmain()\n{\n}\n",
     {}, 1, {"The 64-bit compilation reports:", "m.vsk(2) : fatal error 111:"},
     "Could not locate output file on second pass (compile failed)."},
    {"assembler text", hello, {"-a"}, 0, {}, ""},
    {"assembler text fails", "main()\n{\n    x = 1;\n}\n", {"-a"}, 1,
     {"m.vsk(3) : error 017:", "m.vsk(3) : warning 215:"}, "Assembler output failed."},
    {"listing", hello, {"-l"}, 0, {}, ""},
};

TEST(DriverQuiet, PrintsOnlyTheDiagnosticsAndOneLineOnFailure) {
  for (const QuietCase &c : quietcases) {
    SCOPED_TRACE(c.name);
    // A new folder for each row keeps the output files of one build away from the next.
    e2e::ScratchDir scratch;
    write_text(scratch.path() + "/m.vsk", c.source);
    std::vector<std::string> args{orlncc, "--quiet", "m.vsk"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    Outcome r = author::run(args, scratch.path(), scratch.path());
    EXPECT_EQ(r.status, c.status) << r.output;
    std::vector<std::string> lines = lines_of(r.output);
    std::vector<std::string> expected = c.diagnostics;
    // lastline must not be null, because its first character is read; an empty string means that
    // no closing line is expected.
    if (c.lastline[0] != '\0')
      expected.push_back(c.lastline);
    // An ASSERT, because the loop below indexes expected by the positions in lines. A mismatch
    // ends the whole test, so later rows do not run.
    ASSERT_EQ(lines.size(), expected.size()) << r.output;
    for (size_t i = 0; i < lines.size(); i++)
      EXPECT_EQ(lines[i].rfind(expected[i], 0), 0u) << lines[i] << " for " << expected[i];

    // The same build without --quiet prints the diagnostics too, and more.
    e2e::ScratchDir again;
    write_text(again.path() + "/m.vsk", c.source);
    // Takes out "--quiet", which stands at index 1 after the program's path.
    args.erase(args.begin() + 1);
    Outcome loud = author::run(args, again.path(), again.path());
    EXPECT_EQ(loud.status, c.status);
    // rfind with position 0 can match only at the very start, so it serves as a "starts with"
    // test.
    EXPECT_EQ(loud.output.rfind("Welcome to the Orlune", 0), 0u) << loud.output;
    // The complete quiet line is searched for, not just its expected start, so both modes must
    // word the diagnostic alike.
    for (size_t i = 0; i < c.diagnostics.size() && i < lines.size(); i++)
      EXPECT_NE(loud.output.find(lines[i]), std::string::npos) << lines[i];
  }
}

TEST(DriverQuiet, AWrongCommandLineStillShowsTheUsage) {
  e2e::ScratchDir scratch;
  write_text(scratch.path() + "/m.vsk", hello);
  Outcome r = author::run({orlncc, "--quiet", "m.vsk", "-dq"}, scratch.path(), scratch.path());
  EXPECT_EQ(r.status, 1);
  // The usage has to be the first thing printed, with no banner before it even though the command
  // line is refused.
  EXPECT_EQ(r.output.rfind("Usage:   veskcc", 0), 0u) << r.output;
  EXPECT_EQ(r.output.find("filename:"), std::string::npos) << r.output;
}

TEST(DriverQuiet, ErrorFileStillGetsTheDiagnostics) {
  e2e::ScratchDir scratch;
  write_text(scratch.path() + "/m.vsk", "main()\n{\n    x = 1;\n}\n");
  // The file name is attached to -e, so the diagnostics go to err.txt.
  Outcome r = author::run({orlncc, "--quiet", "m.vsk", "-eerr.txt"}, scratch.path(),
                          scratch.path());
  EXPECT_EQ(r.status, 1);
  // The whole output is compared: the closing line stays on the console, while the diagnostics
  // must not appear there a second time.
  EXPECT_EQ(r.output, "Could not locate output file m.ixo (compile failed).\n");
  EXPECT_NE(e2e::read_text(scratch.path() + "/err.txt").find("m.vsk(3) : error 017:"),
            std::string::npos);
}

// ---- --deps: what the dependency file names ----------------------------------

TEST(DriverDeps, NamesThePluginAndEveryFileEitherCompilationRead) {
  // a.inc is read by both compilations, only64.inc by the 64-bit one alone, and pre.inc comes in
  // through -p. r.txt is a response file that supplies the include folder and the source name.
  e2e::ScratchDir scratch;
  const std::string dir = scratch.path();
  write_text(dir + "/m.vsk",
             "#include \"a\"\n#if cellbits == 64\n#include \"only64\"\n#endif\nmain()\n{\n}\n");
  write_text(dir + "/inc/a.inc", "stock f()\n{\n}\n");
  write_text(dir + "/inc/only64.inc", "stock g()\n{\n}\n");
  write_text(dir + "/pre.inc", "#pragma semicolon 0\n");
  write_text(dir + "/r.txt", "-iinc\nm.vsk\n");
  // The output name "out/p" needs this folder to exist before the driver runs.
  fs::create_directories(dir + "/out");

  Outcome r = author::run({orlncc, "--quiet", "@r.txt", "-ppre.inc", "-oout/p", "--deps", "p.d"},
                          dir, dir);
  ASSERT_EQ(r.status, 0) << r.output;
  // The exact text is compared. After the rule for the plugin, each input gets an empty rule of
  // its own; these let make carry on when an input has been deleted, which check_rebuilds tries
  // out.
  EXPECT_EQ(e2e::read_text(dir + "/p.d"),
            "out/p.orln: \\\n  r.txt \\\n  m.vsk \\\n  pre.inc \\\n  inc/a.inc \\\n"
            "  inc/only64.inc\n\nr.txt:\n\nm.vsk:\n\npre.inc:\n\ninc/a.inc:\n\ninc/only64.inc:\n");

  // The assembler text is the target with -a; the default prefix file is
  // read then.
  r = author::run({orlncc, "--quiet", "@r.txt", "-a", "--deps", "p.d"}, dir, dir);
  ASSERT_EQ(r.status, 0) << r.output;
  std::string text = e2e::read_text(dir + "/p.d");
  // Only pieces are compared here, since the path in front of include/default.inc depends on where
  // the build tree lies.
  EXPECT_EQ(text.rfind("m.asm: \\\n  r.txt \\\n  m.vsk \\\n", 0), 0u) << text;
  EXPECT_NE(text.find("/include/default.inc \\\n  inc/a.inc\n"), std::string::npos) << text;
  // With -a the 64-bit branch is not read, so its include file must not be listed.
  EXPECT_EQ(text.find("only64"), std::string::npos) << text;
}

TEST(DriverDeps, NamesTheConfigurationFile) {
  // Two folders: a private copy of the installation, where a vesk.cfg can be added without
  // changing the build tree, and a separate one for the source.
  e2e::ScratchDir install, work;
  // The driver is copied together with both compiler libraries, because this test runs a full
  // build, unlike the lone copy in the --version test.
  for (const char *f : {"orlncc", "orlncomp32.so", "orlncomp64.so"})
    fs::copy_file(author::binary_dir + "/" + f, install.path() + "/" + f);
  fs::copy(author::binary_dir + "/include", install.path() + "/include", fs::copy_options::recursive);
  write_text(install.path() + "/vesk.cfg", "CFGVALUE=3\n");
  write_text(work.path() + "/m.vsk", hello);
  Outcome r = author::run({install.path() + "/orlncc", "m.vsk", "--deps", "m.d"}, work.path(),
                          work.path());
  ASSERT_EQ(r.status, 0) << r.output;
  // The configuration file is expected under its full path. The trailing backslash shows that it
  // is one of the inputs and that more follow.
  EXPECT_NE(e2e::read_text(work.path() + "/m.d").find(install.path() + "/vesk.cfg \\\n"),
            std::string::npos);
}

struct RefusedDeps {
  const char *name;
  // The arguments after the driver's path.
  std::vector<std::string> args;
  // A part of the output that must appear; other text around it is allowed.
  const char *message;
};

TEST(DriverDeps, RefusedNamesLeaveEverythingAsItWas) {
  // "./m.orln" is spelled differently from the plugin's own name, so comparing the two strings
  // would not notice the clash. The tab case needs a file that really is read, hence the -p option
  // that names it.
  const RefusedDeps cases[] = {
      {"the source", {"m.vsk", "--deps", "m.vsk"},
       "The dependency file m.vsk would replace a file that the compilation reads"},
      {"an include file", {"m.vsk", "--deps", "inc.inc"},
       "The dependency file inc.inc would replace a file that the compilation reads"},
      {"the plugin", {"m.vsk", "--deps", "./m.orln"},
       "The dependency file ./m.orln would replace m.orln"},
      {"a name make cannot read", {"m.vsk", "-ptab\tdir/inc.inc", "--deps", "m.d"},
       "The dependency file m.d cannot name the file \"tab\tdir/inc.inc\""},
      {"a folder that is not there", {"m.vsk", "--deps", "none/m.d"},
       "Error trying to write file none/m.d."},
  };
  for (const RefusedDeps &c : cases) {
    SCOPED_TRACE(c.name);
    e2e::ScratchDir scratch;
    const std::string dir = scratch.path();
    write_text(dir + "/m.vsk", "#include \"inc\"\nmain()\n{\n}\n");
    write_text(dir + "/inc.inc", "stock f()\n{\n}\n");
    // Written for every case, although only one reads it, so that a single expected listing fits
    // them all.
    write_text(dir + "/tab\tdir/inc.inc", "stock g()\n{\n}\n");
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), orlncc);
    Outcome r = author::run(args, dir, dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
    // m.orln is absent too, so a refused name also means that no plugin is left behind.
    EXPECT_EQ(listing(dir), (std::set<std::string>{"m.vsk", "inc.inc", "tab\tdir"}));
    // In the first case the dependency file is the source itself, so its text is checked as well
    // as its name.
    EXPECT_EQ(e2e::read_text(dir + "/m.vsk"), "#include \"inc\"\nmain()\n{\n}\n");
  }
}

TEST(DriverDeps, WrittenOnlyAfterASuccessfulBuild) {
  e2e::ScratchDir scratch;
  const std::string dir = scratch.path();
  write_text(dir + "/m.vsk", hello);
  // A good build first, to have a dependency file and a plugin that the failed builds could
  // damage.
  ASSERT_EQ(author::run({orlncc, "m.vsk", "--deps", "m.d"}, dir, dir).status, 0);
  const std::string before = e2e::read_text(dir + "/m.d");
  // A rebuilt plugin would come with a new inode, so an equal one later shows that the file was
  // left alone.
  const FileId plugin = id_of(dir + "/m.orln");
  // The first source fails at once. The second fails only where cellbits is 64, which checks that
  // one good compilation is not enough to write the files.
  for (const char *broken : {"main()\n{\n    x = 1;\n}\n",
                             "#if cellbits == 64\n#error \"64-bit only\"\n#endif\nmain()\n{\n}\n"}) {
    // The added include changes the list of inputs. If a failed build did write m.d, its text
    // would differ from the one saved before.
    write_text(dir + "/m.vsk", std::string("#include \"gone\"\n") + broken);
    write_text(dir + "/gone.inc", "");
    Outcome r = author::run({orlncc, "m.vsk", "--deps", "m.d"}, dir, dir);
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_EQ(e2e::read_text(dir + "/m.d"), before);
    EXPECT_EQ(id_of(dir + "/m.orln").inode, plugin.inode);
    // No temporary of either file stays behind.
    EXPECT_EQ(listing(dir), (std::set<std::string>{"m.vsk", "m.d", "m.orln", "gone.inc"}));
  }
}

// ---- --deps read back by make and ninja --------------------------------------

// Folder names that make and ninja read only when escaped.
const char *const awkwardnames[] = {"plain", "with space", "hash#and$dollar", "back\\ slash",
                                    "dollar$$twice"};

// Builds plugin p.orln in `dir` with the tool (make or ninja), whose build
// file reads the dependency file, for an include folder `incdir`; checks
// that a second build does nothing, and that touching the source, the
// include file and the prefix file each rebuild it.
void check_rebuilds(const std::string &tool, const std::string &dir, const std::string &incdir) {
  // incdir is used here as a plain file name; the escaping for the shell and the build tool is
  // left to the callers.
  const std::string include = dir + "/" + incdir + "/inc.inc";
  const std::string plugin = dir + "/p.orln";
  // Runs the tool without naming a target, so the build file's default decides, and with `dir` as
  // the working folder, so the relative names in it work.
  auto build = [&]() { return author::run({tool}, dir, dir); };

  Outcome first = build();
  // The ASSERTs leave only this helper. The caller's loop continues with the next folder name.
  ASSERT_EQ(first.status, 0) << first.output;
  ASSERT_TRUE(author::is_file(plugin)) << first.output;
  FileId built = id_of(plugin);
  Outcome nothing = build();
  ASSERT_EQ(nothing.status, 0) << nothing.output;
  // The inode is compared and not the time, so even a rebuild within one tick of the file clock is
  // noticed.
  EXPECT_EQ(id_of(plugin).inode, built.inode) << "rebuilt without a change:\n" << nothing.output;

  for (const std::string &input : {include, dir + "/p.vsk"}) {
    SCOPED_TRACE(input);
    // The input must be newer than the plugin, since an equal time need not count as a change.
    touch_after(input, plugin);
    Outcome again = build();
    ASSERT_EQ(again.status, 0) << again.output;
    EXPECT_NE(id_of(plugin).inode, built.inode) << "not rebuilt:\n" << again.output;
    // The plugin just built is the new reference, both for the idle build that follows and for the
    // next input.
    built = id_of(plugin);
    Outcome idle = build();
    // A difference here would mean that the recorded dependencies still look out of date after a
    // rebuild.
    EXPECT_EQ(id_of(plugin).inode, built.inode) << "rebuilt twice:\n" << idle.output;
  }

  // An include file that is gone is not a build-file error: the rebuild
  // runs and the compiler says what is missing.
  fs::remove(include);
  Outcome gone = build();
  EXPECT_NE(gone.status, 0);
  // The compiler's own message proves that the tool started it, and did not stop over a file it
  // had no rule for.
  EXPECT_NE(gone.output.find("fatal error 100"), std::string::npos) << gone.output;
}

// f() is defined only in the include file, so the build cannot succeed unless the awkward folder
// name reaches the compiler intact.
void write_project(const std::string &dir, const std::string &incdir) {
  write_text(dir + "/p.vsk", "#include <console>\n#include \"inc\"\nmain()\n{\n    f();\n}\n");
  write_text(dir + "/" + incdir + "/inc.inc", "f()\n{\n    print(\"f^n\");\n}\n");
}

// A name quoted for the shell.
std::string shellquoted(const std::string &s) {
  // Inside single quotes the shell leaves every character alone except the quote itself. That one
  // is written by closing the string, adding an escaped quote and opening it again: it's becomes
  // 'it'\''s'.
  std::string out = "'";
  for (char c : s)
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

TEST(DriverDeps, MakeRebuildsWhenAnyInputChanges) {
  std::string make = author::find_program("make");
  if (make.empty())
    GTEST_SKIP() << "make is not installed (Debian: apt-get install make)";
  for (const char *incdir : awkwardnames) {
    SCOPED_TRACE(incdir);
    e2e::ScratchDir scratch;
    write_project(scratch.path(), incdir);
    // The two layers are applied from the inside out: first the quoting for the shell, then the
    // doubling of "$" for make. "hash#and$dollar" is written as '-ihash#and$$dollar' and reaches
    // the shell with a single "$".
    std::string option = shellquoted(std::string("-i") + incdir), escaped;
    for (char c : option)
      escaped += c == '$' ? std::string("$$") : std::string(1, c);
    // The rule names only p.vsk, so make can learn about inc.inc solely from p.d. The dash before
    // include lets the first build run while p.d does not exist yet.
    write_text(scratch.path() + "/Makefile",
               "p.orln: p.vsk\n\t" + shellquoted(orlncc) + " --quiet p.vsk " + escaped +
                   " --deps p.d\n-include p.d\n");
    check_rebuilds(make, scratch.path(), incdir);
  }
}

TEST(DriverDeps, NinjaRebuildsWhenAnyInputChanges) {
  std::string ninja = author::find_program("ninja");
  if (ninja.empty())
    GTEST_SKIP() << "ninja is not installed (Debian: apt-get install ninja-build)";
  for (const char *incdir : awkwardnames) {
    SCOPED_TRACE(incdir);
    e2e::ScratchDir scratch;
    write_project(scratch.path(), incdir);
    // $in and $out are ninja's variables and stay outside the quotes. The dependency file is thus
    // named p.orln.d, as depfile expects.
    std::string command = shellquoted(orlncc) + " --quiet $in " +
                          shellquoted(std::string("-i") + incdir) + " --deps $out.d";
    std::string escaped;
    // Walks by index because a "$" can be judged only together with the letters after it.
    for (size_t i = 0; i < command.size(); i++) {
      // "$in" and "$out" stay ninja's variables; every other "$" is literal.
      bool variable = command.compare(i, 3, "$in") == 0 || command.compare(i, 4, "$out") == 0;
      escaped += command[i] == '$' && !variable ? std::string("$$") : std::string(1, command[i]);
    }
    // With "deps = gcc", ninja reads the make-style file once, keeps the result in its own
    // database and deletes the file. The second build therefore relies on what ninja stored.
    write_text(scratch.path() + "/build.ninja",
               "rule vesk\n  command = " + escaped +
                   "\n  depfile = $out.d\n  deps = gcc\nbuild p.orln: vesk p.vsk\n");
    check_rebuilds(ninja, scratch.path(), incdir);
  }
}

// ---- the CMake package --------------------------------------------------------

// Installs the build into <scratch>/prefix; empty on failure.
std::string install_into(const e2e::ScratchDir &scratch, const std::string &cmake) {
  std::string prefix = scratch.path() + "/prefix";
  Outcome r = author::run({cmake, "--install", author::binary_dir, "--prefix", prefix},
                          scratch.path(), scratch.path());
  if (r.status != 0) {
    // ADD_FAILURE and not FAIL, because a fatal assertion cannot be used in a function that
    // returns a value. Callers must stop on the empty string themselves.
    ADD_FAILURE() << "cmake --install failed:\n" << r.output;
    return "";
  }
  return prefix;
}

// A project of two plugins, one in a subdirectory, with an include folder
// whose name has a space.
void write_cmake_project(const std::string &dir) {
  // "NONE" means that the project enables no language, so it configures without a C compiler.
  // GREETING=7 is handed to the compiler as a constant, and the registered test looks for it in
  // what the plugin prints.
  write_text(dir + "/CMakeLists.txt",
             "cmake_minimum_required(VERSION 3.25)\n"
             "project(plugins NONE)\n"
             "find_package(Vesk 1.0 REQUIRED)\n"
             "vesk_add_plugin(greeter SOURCES greeter.vsk INCLUDE_DIRS \"shared inc\"\n"
             "                OPTIONS -d0 GREETING=7)\n"
             "add_subdirectory(tools)\n"
             "enable_testing()\n"
             "add_test(NAME greeter-runs COMMAND Vesk::orlnrun -q\n"
             "         $<TARGET_PROPERTY:greeter,VESK_PLUGIN>)\n"
             "set_tests_properties(greeter-runs PROPERTIES PASS_REGULAR_EXPRESSION \"greeting 7\")\n");
  write_text(dir + "/greeter.vsk",
             "#include <console>\n#include \"greet\"\nmain()\n{\n    Greet(GREETING);\n}\n");
  // Found only through INCLUDE_DIRS, since greeter.vsk includes "greet" without naming the folder.
  // The space in that name tests the quoting in the package.
  write_text(dir + "/shared inc/greet.inc",
             "Greet(n)\n{\n    printf(\"greeting %d^n\", n);\n}\n");
  // No find_package here: the subdirectory uses the command that the top-level file has already
  // loaded.
  write_text(dir + "/tools/CMakeLists.txt", "vesk_add_plugin(counter SOURCES counter.vsk)\n");
  // This plugin does not include greet.inc, so it serves as the one that must stay untouched when
  // that file changes.
  write_text(dir + "/tools/counter.vsk",
             "#include <console>\nmain()\n{\n    printf(\"%d^n\", 40 + 2);\n}\n");
}

TEST(CMakePackage, BuildsPluginsAndRebuildsOnlyWhatChanged) {
  std::string cmake = author::find_program("cmake");
  if (cmake.empty())
    GTEST_SKIP() << "cmake is not installed";
  e2e::ScratchDir scratch;
  std::string prefix = install_into(scratch, cmake);
  ASSERT_FALSE(prefix.empty());
  // Checked before any project is configured, so that an incomplete installation is reported as
  // such and not as a failed find_package.
  ASSERT_TRUE(author::is_file(prefix + "/lib/cmake/Vesk/VeskConfig.cmake"));
  ASSERT_TRUE(author::is_file(prefix + "/lib/cmake/Vesk/VeskConfigVersion.cmake"));

  struct Generator {
    const char *name;
    const char *tool;
  };
  // Counts the generators that went through all steps, to tell a pass from a run in which no tool
  // was found.
  int built = 0;
  for (const Generator &g : {Generator{"Ninja", "ninja"}, Generator{"Unix Makefiles", "make"}}) {
    SCOPED_TRACE(g.name);
    if (author::find_program(g.tool).empty()) {
      std::cout << "skipped the " << g.name << " generator: " << g.tool << " is not installed\n";
      continue;
    }
    // A folder per tool, again with a space in its name, so that the two generators do not share a
    // build tree.
    const std::string project = scratch.path() + "/my plugins " + g.tool;
    const std::string build = project + "/build";
    write_cmake_project(project);
    // CMAKE_PREFIX_PATH points find_package at the fresh installation in the scratch folder.
    Outcome configure = author::run({cmake, "-S", project, "-B", build, "-G", g.name,
                                     "-DCMAKE_PREFIX_PATH=" + prefix},
                                    project, scratch.path());
    ASSERT_EQ(configure.status, 0) << configure.output;
    auto make = [&]() { return author::run({cmake, "--build", build}, project, scratch.path()); };
    // The output follows the source layout: the plugin from the tools subdirectory ends up in
    // build/tools.
    const std::string greeter = build + "/greeter.orln", counter = build + "/tools/counter.orln";

    Outcome first = make();
    ASSERT_EQ(first.status, 0) << first.output;
    ASSERT_TRUE(author::is_file(greeter)) << first.output;
    ASSERT_TRUE(author::is_file(counter)) << first.output;
    // The installed orlnrun is used, not the one in the build tree. With -q it reports nothing
    // about a normal end, so the output is the plugin's text alone.
    Outcome run = author::run({prefix + "/bin/orlnrun", "-q", greeter}, project, scratch.path());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, "greeting 7\n");
    run = author::run({prefix + "/bin/orlnrun", "-q", counter}, project, scratch.path());
    EXPECT_EQ(run.output, "42\n");

    // The package's programs and the plugin's property, as a test uses them.
    std::string ctest = author::find_program("ctest");
    if (!ctest.empty()) {
      Outcome tested = author::run({ctest, "--test-dir", build}, project, scratch.path());
      EXPECT_EQ(tested.status, 0) << tested.output;
    }

    // Both inodes are the reference for the steps below. counter keeps c0 until the installed
    // include file changes, while greeter gets a new reference after its first rebuild.
    FileId g0 = id_of(greeter), c0 = id_of(counter);
    Outcome idle = make();
    ASSERT_EQ(idle.status, 0) << idle.output;
    EXPECT_EQ(id_of(greeter).inode, g0.inode) << idle.output;
    EXPECT_EQ(id_of(counter).inode, c0.inode) << idle.output;

    // An include file: the plugin that includes it, and only that one.
    touch_after(project + "/shared inc/greet.inc", greeter);
    Outcome touched = make();
    ASSERT_EQ(touched.status, 0) << touched.output;
    EXPECT_NE(id_of(greeter).inode, g0.inode) << touched.output;
    EXPECT_EQ(id_of(counter).inode, c0.inode) << touched.output;
    // Taken anew because greeter was just rebuilt; comparing with g0 later would succeed without
    // another rebuild.
    FileId g1 = id_of(greeter);
    idle = make();
    EXPECT_EQ(id_of(greeter).inode, g1.inode) << idle.output;

    // An include file of the installed tree counts too.
    touch_after(prefix + "/lib/vesk/include/console.inc", counter);
    touched = make();
    ASSERT_EQ(touched.status, 0) << touched.output;
    // Both plugins include console.inc, so this time both must be replaced.
    EXPECT_NE(id_of(greeter).inode, g1.inode) << touched.output;
    EXPECT_NE(id_of(counter).inode, c0.inode) << touched.output;

    // A compile error fails the build with the compiler's message only.
    write_text(project + "/shared inc/greet.inc", "Greet(n)\n{\n    x = n;\n}\n");
    Outcome broken = make();
    EXPECT_NE(broken.status, 0);
    EXPECT_NE(broken.output.find("greet.inc(3) : error 017: undefined symbol \"x\""),
              std::string::npos)
        << broken.output;
    // The banner would be there if the package ran the driver without --quiet.
    EXPECT_EQ(broken.output.find("Welcome to the Orlune"), std::string::npos) << broken.output;
    // Reached only at the end of a round; a failed ASSERT leaves the test earlier.
    built++;
  }
  // Reporting a skip keeps a machine without either tool from looking like a real pass.
  if (built == 0)
    GTEST_SKIP() << "neither ninja nor make is installed";
}

TEST(CMakePackage, WrongUseOfVeskAddPluginIsAConfigureError) {
  std::string cmake = author::find_program("cmake");
  if (cmake.empty())
    GTEST_SKIP() << "cmake is not installed";
  e2e::ScratchDir scratch;
  std::string prefix = install_into(scratch, cmake);
  ASSERT_FALSE(prefix.empty());
  // Each pair holds the call placed in CMakeLists.txt and a part of the message that it must
  // produce.
  const std::pair<const char *, const char *> cases[] = {
      {"vesk_add_plugin(p)", "no SOURCES given"},
      {"vesk_add_plugin(p p.vsk SOURCES p.vsk)", "unknown arguments: p.vsk"},
      {"vesk_add_plugin(\"my p\" SOURCES p.vsk)", "a plugin name is letters"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.first);
    // The subtraction gives the row number, 0 to 2, and works only because c is a reference into
    // the array; a copy would have an unrelated address.
    const std::string project = scratch.path() + "/p" + std::to_string(&c - cases);
    write_text(project + "/CMakeLists.txt", std::string("cmake_minimum_required(VERSION 3.25)\n"
                                                        "project(p NONE)\n"
                                                        "find_package(Vesk REQUIRED)\n") +
                                                c.first + "\n");
    // The source exists and is valid, so the error can come only from the call itself.
    write_text(project + "/p.vsk", hello);
    Outcome r = author::run({cmake, "-S", project, "-B", project + "/build",
                             "-DCMAKE_PREFIX_PATH=" + prefix},
                            project, scratch.path());
    // The configure step alone has to fail; nothing is built here.
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.output.find(c.second), std::string::npos) << r.output;
  }
}

} // namespace

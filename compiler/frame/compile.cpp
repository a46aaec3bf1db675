// The compilation run: settings and their defaults, the per-pass reset,
// vc_compile with its passes, clean-up, result codes and size summary, the
// joining of several sources, and the entry points.
#include "compiler.h"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// ---- compilation state ----
VC_VAR int sc_status = 0;
VC_VAR void *outf = nullptr;
VC_VAR char outfname[sPATHMAX + 1];
VC_VAR char binfname[sPATHMAX + 1];
VC_VAR char errfname[sPATHMAX + 1];
VC_VAR int parseagain = 0;
VC_VAR int passnum = 0;
VC_VAR int skipcount = 0;
VC_VAR int verboselevel = 0;

// ---- settings ----
VC_VAR int sc_debug = 3;
VC_VAR int sc_compress = 0;
VC_VAR int sc_needsemicolon = 0;
VC_VAR int sc_dataalign = CELLSIZE;
VC_VAR cell sc_stksize = 4096;
VC_VAR cell sc_ixolimit = 0;
VC_VAR int sc_tabsize = 8;
VC_VAR char sc_ctrlchar = '^';
VC_VAR char sc_ctrlchar_org = '^';
VC_VAR int sc_asmfile = 0;
VC_VAR int sc_listing = 0;
VC_VAR int sc_makereport = 0;
VC_VAR int sc_packstr = 0;
VC_VAR int allowparenless = 1;
VC_VAR int sc_alignnext = 0;
VC_VAR int vc_addlibtable = 1;
VC_VAR int vc_docexpr = 0;

int frame_compiling = 0;

namespace {

// Bytes of the code-page name buffer (12 characters and the terminator).
constexpr int CODEPAGE_BUFSIZE = 13;
// First-pass runs after which a parser that keeps asking for another pass
// is no longer obeyed.
constexpr int PASSES_MAX = 64;

// Values of the options that every pass starts from (pragmas change them).
char saved_ctrlchar;
int saved_packstr, saved_needsemicolon, saved_tabsize;
// Include prefix, report and code-page names filled by the option reader.
char incfname[sPATHMAX + 1];
char reportname[sPATHMAX + 1];
char codepagename[CODEPAGE_BUFSIZE];
// Name of the temporary file that joins several sources; empty when none.
char joinedname[sPATHMAX + 1];
// Position of the main file after the skipped lines.
void *inpfmark = nullptr;
// The object file: its handle, and whether this compilation created it.
void *binf = nullptr;
bool bincreated = false;

// Includes the prefix file for a pass; `report` raises fatal error 100 when
// a non-default prefix cannot be opened.
void include_prefix(bool report) {
  if (incfname[0] == '\0')
    return;
  char name[sPATHMAX + 8];
  snprintf(name, sizeof name, "%s", incfname);
  if (strcmp(incfname, "default.inc") == 0) {
    plungefile(name, 0, 1);
  } else if (!plungequalifiedfile(name) && report) {
    diag(100, incfname);
  }
}

// The reset at the start of every pass; `pass` is the sc_status value of
// the pass (1 first pass, 2 writing pass).
void pass_reset(int pass) {
  reducereferrers(&glbtab);
  delete_symbols(&glbtab, 0, 1, 0);
  delete_substtable();
  resetpass();
  sc_ctrlchar = saved_ctrlchar;
  sc_packstr = saved_packstr;
  sc_needsemicolon = saved_needsemicolon;
  sc_tabsize = saved_tabsize;
  errorset(0);
  lexinit();
  inpf = inpf_org;
  freading = 1;
  vc_resetsrc(inpf_org, inpfmark);
  fline = skipcount;
  sc_status = pass;
}

// Joins the sources into one temporary file, each introduced by its #file
// line and restarting the line count; returns with joinedname set.
void join_sources() {
  const char *tmpdir = getenv("TMPDIR");
  if (tmpdir == nullptr || tmpdir[0] != '/' || strlen(tmpdir) > sPATHMAX - 32)
    tmpdir = "/tmp";
  char name[sPATHMAX + 1];
  snprintf(name, sizeof name, "%s/veskXXXXXX", tmpdir);
  int fd = mkstemp(name);
  if (fd < 0)
    diag(101, name);
  snprintf(joinedname, sizeof joinedname, "%s", name);
  FILE *out = fdopen(fd, "w");
  if (out == nullptr) {
    close(fd);
    diag(101, joinedname);
  }
  bool okay = true;
  int lastchar = '\n';
  try {
    for (int i = 0; const char *source = get_sourcefile(i); i++) {
      FILE *in = fopen(source, "r");
      if (in == nullptr)
        diag(100, source);
      if (lastchar != '\n')
        okay = okay && fputc('\n', out) != EOF;
      okay = okay && fprintf(out, "#file \"%s\"\n#line 0\n", source) > 0;
      char chunk[128];
      size_t n;
      while ((n = fread(chunk, 1, sizeof chunk - 1, in)) > 0) {
        okay = okay && fwrite(chunk, 1, n, out) == n;
        lastchar = (unsigned char)chunk[n - 1];
      }
      fclose(in);
    }
  } catch (...) {
    fclose(out);
    throw;
  }
  if (fclose(out) != 0 || !okay)
    diag(101, joinedname);
}

// Steps 1 to 20 of a compilation: everything up to the end of the passes.
// The report names its stylesheet "veskdoc.xsl" by a relative reference,
// so that a browser shows the report as a page when the stylesheet is
// beside it. This copies the stylesheet from the include directories (the
// first that has one, like an include file) next to the report file. A
// file of that name already there is never replaced, and nothing here can
// fail the compilation: a missing or unreadable stylesheet is skipped.
void copy_stylesheet(const char *reportfile) {
  static const char stylesheet[] = "veskdoc.xsl";
  static const off_t size_limit = 1 << 20;
  std::string dir(reportfile);
  size_t slash = dir.rfind('/');
  dir = slash == std::string::npos ? std::string() : dir.substr(0, slash + 1);
  std::string target = dir + stylesheet;
  struct stat st;
  if (lstat(target.c_str(), &st) == 0)
    return;
  std::string text;
  bool found = false;
  for (int i = 0; !found; i++) {
    const char *path = get_path(i);
    if (path == nullptr)
      break;
    std::string source = std::string(path) + stylesheet;
    int fd = open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
      continue;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= size_limit) {
      text.clear();
      char chunk[4096];
      ssize_t n;
      while ((n = read(fd, chunk, sizeof chunk)) > 0 && (off_t)text.size() <= size_limit)
        text.append(chunk, (size_t)n);
      found = n == 0;
    }
    close(fd);
  }
  if (!found)
    return;
  // Written under a private temporary name in the same directory and then
  // linked to its name, which fails rather than replace a file that
  // appeared meanwhile; a half-written stylesheet is never left behind.
  std::string pattern = dir + ".veskdoc.xsl.XXXXXX";
  std::vector<char> temp(pattern.begin(), pattern.end());
  temp.push_back('\0');
  int fd = mkstemp(temp.data());
  if (fd < 0)
    return;
  mode_t mask = umask(0);
  umask(mask);
  bool written = fchmod(fd, 0666 & ~mask) == 0;
  for (size_t done = 0; written && done < text.size();) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n <= 0)
      written = false;
    else
      done += (size_t)n;
  }
  if (close(fd) != 0)
    written = false;
  if (written && link(temp.data(), target.c_str()) != 0)
    written = false;
  unlink(temp.data());
}

void run_passes(int argc, char **argv) {
  inpfname = (char *)calloc(sPATHMAX + 1, 1);
  if (inpfname == nullptr)
    diag(103);
  if (litq == nullptr || !phopt_init())
    diag(103);

  readoptions(argc, argv, outfname, errfname, incfname, reportname, codepagename);
  set_extension(outfname, sc_listing ? ".lst" : ".asm", 1);
  snprintf(binfname, sizeof binfname, "%s", outfname);
  set_extension(binfname, ".ixo", 1);
  if (errfname[0] != '\0') {
    frame_check_output(errfname);
    remove(errfname);
  }
  setpaths();
  saved_ctrlchar = sc_ctrlchar_org = sc_ctrlchar;
  saved_packstr = sc_packstr;
  saved_needsemicolon = sc_needsemicolon;
  saved_tabsize = sc_tabsize;
  if (codepagename[0] != '\0' && frame_nocodepagedir)
    diag(109, codepagename);
  if (!cp_set(codepagename))
    diag(108);

  if (get_sourcefile(1) != nullptr) {
    join_sources();
    snprintf(inpfname, sPATHMAX + 1, "%s", joinedname);
  } else {
    snprintf(inpfname, sPATHMAX + 1, "%s", get_sourcefile(0));
  }
  inpf_org = vc_opensrc(inpfname);
  if (inpf_org == nullptr)
    diag(100, inpfname);
  freading = 1;

  bool asmonly = sc_asmfile || sc_listing;
  if (asmonly)
    frame_check_output(outfname);
  outf = vc_openasm(outfname);
  if (outf == nullptr)
    diag(101, outfname);
  if (!asmonly) {
    frame_check_output(binfname);
    binf = vc_openbin(binfname);
    if (binf == nullptr)
      diag(101, binfname);
    bincreated = true;
  }
  predefine();

  int skipped = 0;
  for (int i = 0; i < skipcount; i++) {
    if (vc_readsrc(inpf_org, pline, sLINEMAX) == nullptr)
      break;
    skipped++;
    fline++;
  }
  skipcount = skipped;
  sc_status = 1;
  if (sc_listing) {
    char header[200];
    snprintf(header, sizeof header,
             "#pragma ctrlchar 0x%02x\n#pragma pack %s\n#pragma semicolon %s\n"
             "#pragma tabsize %d\n",
             (unsigned char)sc_ctrlchar, sc_packstr ? "true" : "false",
             sc_needsemicolon ? "true" : "false", sc_tabsize);
    if (!mfputs((MEMFILE *)outf, header))
      diag(103);
    setfiledirect(inpfname);
  }
  passnum = 0;
  inpfmark = vc_getpossrc(inpf_org);

  do {
    pass_reset(1);
    parseagain = 0;
    include_prefix(true);
    preprocess();
    parsetop();
    passnum++;
  } while (parseagain && passnum < PASSES_MAX);

  sc_status = 2;
  state_conflict(&glbtab);
  if (sc_makereport) {
    void *report;
    if (reportname[0] != '\0') {
      frame_check_output(reportname);
      report = fopen(reportname, "wb");
    } else {
      report = stdout;
    }
    if (report != nullptr) {
      writereport(&glbtab, report, get_sourcefile(0));
      if (report != stdout) {
        fclose((FILE *)report);
        copy_stylesheet(reportname);
      } else {
        fflush(stdout);
      }
    }
    delete_documentation();
  }
  if (sc_listing)
    return;

  pass_reset(2);
  writeleader(&glbtab);
  insert_dbgfile(inpfname);
  include_prefix(false);
  preprocess();
  parsetop();
  writetrailer();
  if (!checkunused(&glbtab, 0, 1, 0))
    diag(13);
}

// Steps 21 to 25: assembling, closing and deleting outputs, the summary.
// Runs again after a fatal error raised inside it; every step is safe to
// repeat.
void finish_outputs(bool &jumped, int &hdrsize) {
  bool asmonly = sc_asmfile || sc_listing;
  if (!asmonly && errnum == 0 && !jumped && outf != nullptr && binf != nullptr) {
    vc_resetasm(outf);
    jumped = true; // a fatal error in the assembler must not assemble again
    hdrsize = assemble(binf, outf);
    jumped = false;
  }
  if (outf != nullptr) {
    void *asmfile = outf;
    outf = nullptr;
    bool keep = asmonly && !jumped;
    if (keep) {
      int written = mfdump((MEMFILE *)asmfile);
      mfclose((MEMFILE *)asmfile);
      if (!written) {
        remove(outfname);
        diag(101, outfname);
      }
    } else {
      vc_closeasm(asmfile, 1);
    }
  }
  if (binf != nullptr) {
    vc_closebin(binf, 0);
    binf = nullptr;
  }
  if (bincreated && (errnum != 0 || jumped)) {
    remove(binfname);
    bincreated = false;
  }
  if (errnum == 0 && !jumped) {
    long estimate = stackestimate(&glbtab);
    long codesize = (long)code_idx;
    long datasize = (long)glb_declared * CELLSIZE;
    long stacksize = (long)sc_stksize * CELLSIZE;
    long total = (long)hdrsize + codesize + stacksize + datasize;
    bool overlimit = sc_ixolimit > 0 && total >= (long)sc_ixolimit;
    if (errfname[0] == '\0' &&
        ((sc_debug & 2) != 0 || verboselevel >= 2 || estimate + 32 >= (long)sc_stksize ||
         overlimit)) {
      vc_printf("Header size:       %8ld bytes\n", (long)hdrsize);
      vc_printf("Code size:         %8ld bytes\n", codesize);
      vc_printf("Data size:         %8ld bytes\n", datasize);
      vc_printf("Stack/heap size:   %8ld bytes; ", stacksize);
      if (estimate < 0)
        vc_printf("max. usage is unknown, due to recursion\n");
      else if (estimate > 0)
        vc_printf("estimated max. usage=%ld cells (%ld bytes)\n", estimate,
                  estimate * CELLSIZE);
      else
        vc_printf("\n");
      vc_printf("Total requirements:%8ld bytes\n", total);
    }
    if (overlimit) {
      jumped = true;
      if (bincreated) {
        remove(binfname);
        bincreated = false;
      }
      diag(106, (long)sc_ixolimit);
    }
  }
  bincreated = false; // a good object file is an output to keep
}

} // namespace

// Step 26: releases everything the compilation holds.
VC_API void cleanup_compilation(void) {
  if (outf != nullptr) {
    vc_closeasm(outf, 1);
    outf = nullptr;
  }
  if (binf != nullptr) {
    vc_closebin(binf, 0);
    binf = nullptr;
  }
  if (bincreated) {
    remove(binfname);
    bincreated = false;
  }
  if (joinedname[0] != '\0') {
    remove(joinedname);
    joinedname[0] = '\0';
  }
  cleanup_source();
  if (inpf_org != nullptr)
    vc_closesrc(inpf_org);
  inpf_org = nullptr;
  inpf = nullptr;
  free(inpfname);
  inpfname = nullptr;
  inpfmark = nullptr;
  frame_release_positions();
  phopt_cleanup();
  stgbuffer_cleanup();
  codegen_cleanup();
  clearstk();
  delete_symbols(&loctab, 0, 1, 1);
  delete_symbols(&glbtab, 0, 1, 1);
  symbols_reset();
  delete_consttable(&tagname_tab);
  delete_consttable(&libname_tab);
  delete_consttable(&sc_automaton_tab);
  state_deletetable();
  delete_consttable(&sc_state_tab);
  delete_aliastable();
  delete_pathtable();
  delete_sourcefiletable();
  delete_dbgstringtable();
  delete_substtable();
  delete_docstringtable();
  delete_autolisttable();
  delete_documentation();
  lists_reset();
  parser_cleanup();
  expr_cleanup();
  cleanup_assembler();
  cp_reset();
  frame_reset_paths();
}

VC_API void resetpass(void) {
  curfunc = nullptr;
  parser_resetpass();
  expr_reset();
  litidx = 0;
  stgidx = 0;
  sc_labnum = 0;
  staging = 0;
  declared = 0;
  glb_declared = 0;
  code_idx = 0;
  ntv_funcid = 0;
  curseg = 0;
  freading = 0;
  fline = 0;
  fnumber = 0;
  fcurrent = 0;
  sc_intest = 0;
  sideeffect = 0;
  stmtindent = 0;
  indent_nowarn = 0;
  sc_allowtags = 1;
  sc_status = 0;
  sc_allowproccall = 0;
  vc_addlibtable = 1;
  sc_alignnext = 0;
  vc_docexpr = 0;
}

VC_API void initsettings(void) {
  sc_debug = 3;
  sc_compress = 0;
  sc_needsemicolon = 0;
  sc_dataalign = CELLSIZE;
  sc_stksize = 4096;
  sc_ixolimit = 0;
  sc_tabsize = 8;
  sc_ctrlchar = sc_ctrlchar_org = '^';
  sc_asmfile = 0;
  sc_listing = 0;
  sc_makereport = 0;
  sc_packstr = 0;
  sc_rationaltag = 0;
  rational_digits = 0;
  litmax = 500;
  allowparenless = 1;
#if CELL_BITS == 32
  verboselevel = 1;
#else
  verboselevel = 0;
#endif
  skipcount = 0;
  parseagain = 0;
  passnum = 0;
  outfname[0] = binfname[0] = errfname[0] = '\0';
  incfname[0] = reportname[0] = codepagename[0] = joinedname[0] = '\0';
  outf = nullptr;
  binf = nullptr;
  bincreated = false;
  inpfmark = nullptr;
  pline[0] = '\0';
  lptr = nullptr;
  curlibrary = nullptr;
  frame_reset_paths();
  reset_diagnostics();
  // Every subsystem starts clean (their tables were released at the end of
  // the previous compilation; this also drops what a host added before).
  symbols_reset();
  lists_reset();
  cp_reset();
  codegen_reset();
  reset_assembler();
  reset_source();
  resetpass();
}

VC_API void set_extension(char *filename, const char *extension, int force) {
  char *dot = strrchr(filename, '.');
  if (dot != nullptr) {
    if (strchr(dot, '/') != nullptr || dot == filename || dot[-1] == '/')
      dot = nullptr;
  }
  if (dot != nullptr && !force)
    return;
  if (dot != nullptr)
    *dot = '\0';
  size_t length = strlen(filename);
  snprintf(filename + length, (size_t)(sPATHMAX + 1) - length, "%s", extension);
}

VC_API int vc_compile(int argc, char **argv) {
  if (frame_compiling)
    return 3; // one compilation at a time
  frame_compiling = 1;
  int jumpcode = 0;
  bool jumped = false;
  int hdrsize = 0;
  int phase = 0;
  for (int attempt = 0; attempt < 4; attempt++) {
    try {
      if (phase == 0) {
        phase = 1;
        initsettings();
        errorset(0);
        errorset(3);
        lexinit();
        run_passes(argc, argv);
      }
      if (phase == 1 || phase == 2) {
        phase = 2;
        finish_outputs(jumped, hdrsize);
        phase = 3;
      }
      break;
    } catch (const vc_abort &abort) {
      if (jumpcode != 3)
        jumpcode = abort.code;
      jumped = true;
      if (phase < 1)
        phase = 1;
    } catch (const std::exception &failure) {
      // Memory exhausted inside a container is fatal error 103; any other
      // library exception ends the compilation the same way without a
      // message. Nothing escapes through this C entry point.
      int code = 2;
      if (dynamic_cast<const std::bad_alloc *>(&failure) != nullptr) {
        try {
          diag(103);
        } catch (const vc_abort &abort) {
          code = abort.code;
        } catch (...) {
        }
      } else {
        errnum++;
      }
      if (jumpcode != 3)
        jumpcode = code;
      jumped = true;
      if (phase < 1)
        phase = 1;
    }
  }
  // When the clean-up could not finish, cleanup_compilation still closes
  // and removes a half-written object file.
  try {
    cleanup_compilation();
  } catch (...) {
    // releasing raises nothing; a stray fatal error must not escape
  }

  int result;
  if (jumpcode == 3) {
    result = 3;
  } else if (errnum != 0) {
    if (errfname[0] == '\0')
      vc_printf("\n%d Error%s.\n", errnum, errnum > 1 ? "s" : "");
    result = 2;
  } else if (warnnum != 0) {
    if (errfname[0] == '\0')
      vc_printf("\n%d Warning%s.\n", warnnum, warnnum > 1 ? "s" : "");
    result = 1;
  } else {
    result = jumpcode;
    if (result == 0 && verboselevel >= 2 && errfname[0] == '\0')
      vc_printf("\nDone.\n");
  }
  sc_status = 0;
  frame_compiling = 0;
  return result;
}

#if CELL_BITS == 32
VC_API int Compile32(int argc, char **argv) {
  return vc_compile(argc, argv);
}
#else
VC_API int Compile64(int argc, char **argv) {
  return vc_compile(argc, argv);
}
#endif

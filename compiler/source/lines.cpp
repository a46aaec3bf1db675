// The line pipeline: include search and the stack of open files, logical
// lines with backslash joining, comment blanking with documentation
// comments, and the listing of preprocessed lines.
#include "compiler.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "source/srcpriv.h"

void *inpf;
void *inpf_org;
char *inpfname;
int fline;
short fnumber;
short fcurrent;
constvalue *curlibrary;
short sc_is_utf8;
int freading;
short commentstate;
int listpos = -1;
int prevlinedoc;
bool src_zerobytes;

// The current file may hold zero bytes: its lines are read so that the
// reader sees them (src_zerobytes of its check).
static bool zerobytes;

// Default extensions tried for a file name, in order.
static const char *const incext[] = {".inc", ".vk", ".vesk"};

// ---- value stack --------------------------------------------------------

// Items pushed by the parsers (settings saved around nested constructs).
static std::vector<intptr_t> valstack;

void pushstk(intptr_t val) {
  try {
    if (valstack.capacity() == 0)
      valstack.reserve(16);
    valstack.push_back(val);
  } catch (const std::bad_alloc &) {
    diag(102, "parser stack");
  }
}

intptr_t popstk(void) {
  if (valstack.empty())
    return -1;
  intptr_t v = valstack.back();
  valstack.pop_back();
  return v;
}

void clearstk(void) {
  std::vector<intptr_t>().swap(valstack);
}

// ---- include stack ------------------------------------------------------

// The state of an including file while one of its include files is read.
struct filestate {
  void *inpf;             // its open file
  char *inpfname;         // its name
  bool name_owned;        // the name is a heap copy made here
  constvalue *curlibrary; // current library
  short condlevel;        // open #if levels
  short is_utf8;          // UTF-8 mode
  short commentstate;     // comment state at the #include line
  bool zerobytes;         // it may hold zero bytes
  short fcurrent;         // its file number
  int fline;              // its line number
};

// Including files, innermost last; empty while the main file is read.
static std::vector<filestate> filestack;
// inpfname is a heap copy made here (an include file's name, or a #file
// name); otherwise it is the compilation run's own buffer.
static bool curname_owned;
// The compilation run's name buffer, kept while inpfname points elsewhere.
static char *frame_name;

// Makes a heap copy of name the current file name.
static void setcurname(const char *name) {
  char *copy = strdup(name);
  if (copy == nullptr)
    diag(103);
  if (curname_owned)
    free(inpfname);
  else if (frame_name == nullptr)
    frame_name = inpfname;
  inpfname = copy;
  curname_owned = true;
}

void src_renamefile(const char *name) {
  setcurname(name);
}

// Restores the including file's state; false when the stack is empty.
static bool popfile(void) {
  if (filestack.empty())
    return false;
  filestate st = filestack.back();
  filestack.pop_back();
  if (curname_owned)
    free(inpfname);
  inpfname = st.inpfname;
  curname_owned = st.name_owned;
  inpf = st.inpf;
  curlibrary = st.curlibrary;
  condlevel = st.condlevel;
  condskip = st.condlevel;
  sc_is_utf8 = st.is_utf8;
  commentstate = st.commentstate;
  zerobytes = st.zerobytes;
  fcurrent = st.fcurrent;
  fline = st.fline;
  return true;
}

void src_closeincludes(void) {
  while (!filestack.empty()) {
    if (inpf != nullptr && inpf != inpf_org)
      vc_closesrc(inpf);
    inpf = nullptr;
    popfile();
  }
}

int plungequalifiedfile(char *name) {
  if (filestack.size() >= sINCLUDE_MAX) {
    // nested too deeply (a file that includes itself ends here): fatal
    char table[64];
    snprintf(table, sizeof table, "include files nested (limit is %d)", sINCLUDE_MAX);
    diag(102, table);
  }
  // name has room for 5 more characters (the longest extension); the name
  // as given is tried again before each extension.
  void *fp = vc_opensrc(name);
  const size_t len = strlen(name);
  for (size_t i = 0; fp == nullptr && i < sizeof incext / sizeof incext[0]; i++) {
    if (i > 0 && (fp = vc_opensrc(name)) != nullptr)
      break;
    const size_t extlen = strlen(incext[i]);
    if (len + extlen > sPATHMAX)
      continue;
    memcpy(name + len, incext[i], extlen + 1);
    fp = vc_opensrc(name);
    if (fp == nullptr)
      name[len] = '\0';
  }
  if (fp == nullptr)
    return 0;
  filestate st;
  st.inpf = inpf;
  st.inpfname = inpfname;
  st.name_owned = curname_owned;
  st.curlibrary = curlibrary;
  st.condlevel = condlevel;
  st.is_utf8 = sc_is_utf8;
  st.commentstate = commentstate;
  st.zerobytes = zerobytes;
  st.fcurrent = fcurrent;
  st.fline = fline;
  try {
    filestack.push_back(st);
  } catch (const std::bad_alloc &) {
    vc_closesrc(fp);
    diag(103);
  }
  char *copy = strdup(name);
  if (copy == nullptr) {
    filestack.pop_back();
    vc_closesrc(fp);
    diag(103);
  }
  if (!curname_owned && frame_name == nullptr)
    frame_name = inpfname;
  inpfname = copy;
  curname_owned = true;
  commentstate = 0;
  inpf = fp;
  fline = 0;
  fnumber++;
  fcurrent = fnumber;
  insert_dbgfile(inpfname);
  setfiledirect(inpfname);
  listpos = -1;
  sc_is_utf8 = (short)scan_utf8(inpf, inpfname);
  zerobytes = src_zerobytes;
  return 1;
}

int plungefile(char *name, int try_currentpath, int try_includepaths) {
  // Room for a directory, the name and an extension.
  char path[sPATHMAX + 8];
  int result = 0;
  if (name[0] == '\0')
    return 0; // would name a directory of the search
  if (try_currentpath) {
    src_strcopy(path, name, sPATHMAX + 1);
    result = plungequalifiedfile(path);
    if (!result && inpfname != nullptr) {
      const char *slash = strrchr(inpfname, '/');
      if (slash != nullptr) {
        size_t dirlen = (size_t)(slash - inpfname) + 1;
        size_t namelen = strlen(name);
        if (dirlen + namelen <= sPATHMAX) {
          memcpy(path, inpfname, dirlen);
          memcpy(path + dirlen, name, namelen + 1);
          result = plungequalifiedfile(path);
        }
      }
    }
  }
  if (!result && try_includepaths && name[0] != '/') {
    for (int i = 0; !result; i++) {
      const char *dir = get_path(i);
      if (dir == nullptr)
        break;
      snprintf(path, sPATHMAX + 1, "%s%s", dir, name);
      result = plungequalifiedfile(path);
    }
  }
  return result;
}

// ---- logical lines ------------------------------------------------------

// The main file has been checked for UTF-8 in this pass.
static bool main_checked;

void src_newpass(void) {
  main_checked = false;
}

// Reads the next logical line into pline; returns false when the line held
// back by the directive handler is to be processed again.
static bool fetchline(void) {
  if (lptr == exprstop)
    return false;
  int room = sLINEMAX;
  size_t len = 0;
  bool joining = false;
  pline[0] = '\0';
  for (;;) {
    if (inpf == nullptr || vc_eofsrc(inpf)) {
      if (joining) {
        diag(49); // a continued line has no continuation
        joining = false;
      }
      if (inpf != nullptr && inpf != inpf_org)
        vc_closesrc(inpf);
      inpf = nullptr;
      if (!popfile()) {
        freading = 0;
        pline[0] = '\0';
        lptr = pline;
        if (condlevel > 0)
          diag(1, "#endif", "-end of file-");
        else if (commentstate != 0)
          diag(1, "*/", "-end of file-");
        return true;
      }
      insert_dbgfile(inpfname);
      setfiledirect(inpfname);
      listpos = -1;
      if (len > 0)
        break; // the joined line ends with its file
      continue; // read on in the including file
    }
    if (inpf == inpf_org && !main_checked) {
      // The main file is checked for UTF-8 (stepping over a byte-order
      // mark) when a pass first reads it, like every include file.
      main_checked = true;
      sc_is_utf8 = (short)scan_utf8(inpf, inpfname);
      zerobytes = src_zerobytes;
    }
    char *part = pline + len;
    int zerocolumn = 0; // column of the first zero byte of the part
    char *got;
    if (room > 1 && zerobytes) {
      // The bytes after the read's terminator keep this non-zero filling,
      // so the last zero byte is the terminator and any before it were
      // read from the file: each becomes a blank.
      memset(part, 1, (size_t)room);
      got = vc_readsrc(inpf, part, room);
      if (got != nullptr) {
        char *term = (char *)memrchr(part, '\0', (size_t)room);
        for (char *z = part; term != nullptr && z < term; z++) {
          z = (char *)memchr(z, '\0', (size_t)(term - z));
          if (z == nullptr)
            break;
          if (zerocolumn == 0)
            zerocolumn = (int)(z - part) + 1;
          *z = ' ';
        }
      }
    } else {
      got = room > 1 ? vc_readsrc(inpf, part, room) : nullptr;
    }
    if (got == nullptr && room > 1 && !vc_eofsrc(inpf))
      diag(100, inpfname); // a read error (a directory, say) never ends
    if (got == nullptr) {
      part[0] = '\0';
      fline++;
      if (joining)
        diag(room <= 1 ? 75 : 49); // no room, or no line to continue with
      joining = false;
    } else {
      fline++; // diagnostics about this line carry its number
      if (zerocolumn > 0) {
        // not text: the file is damaged, or is no source at all
        std::string where = std::string(inpfname) + " (a zero byte at column " +
                            std::to_string(zerocolumn) + ")";
        diag(77, where.c_str());
      }
      size_t partlen = strlen(part);
      if (joining) {
        size_t skip = 0;
        while (src_isblank(part[skip]))
          skip++;
        if (skip > 0) {
          memmove(part, part + skip, partlen - skip + 1);
          partlen -= skip;
        }
      }
      joining = false;
      char *nl = (char *)memchr(part, '\n', partlen);
      if (nl == nullptr && !vc_eofsrc(inpf))
        diag(75); // the rest of the physical line becomes the next line
      char *end = nl != nullptr ? nl : (char *)memchr(part, '\r', partlen);
      if (end != nullptr && end != part) {
        char *q = end - 1;
        while (q > part && (unsigned char)*q <= ' ')
          q--;
        if (*q == '\\') {
          *q = LINE_JOINMARK;
          q[1] = '\0';
          partlen = (size_t)(q + 1 - part);
          joining = true;
        }
      }
      len += partlen;
      room -= (int)partlen;
    }
    if (!joining || room < 0)
      break;
  }
  return true;
}

// Size of the buffer that collects a documentation comment.
#define DOCBUF_SIZE 140
// Held text above which a documentation comment is split at a blank.
#define DOCSPLIT 100

// Collects the text of a documentation block comment.
struct doccollector {
  char text[DOCBUF_SIZE];
  int len = 0;
  bool skipping = true;

  void reset() {
    len = 0;
    skipping = true;
  }
  void flush() {
    if (len > 0) {
      text[len] = '\0';
      insert_docstring(text);
    }
    len = 0;
  }
  void add(char c) {
    if (skipping) {
      if (src_isblank(c) || c == '*')
        return;
      skipping = false;
    }
    if (c == '\n')
      c = ' ';
    if (len < DOCBUF_SIZE - 1)
      text[len++] = c;
    if (len > DOCSPLIT && src_isblank(c)) {
      flush();
    }
  }
};

// Attaches waiting documentation strings to the general documentation when
// a new documentation comment starts outside a function.
static void attachwaiting(void) {
  if (curfunc == nullptr && get_docstring(0) != nullptr)
    sc_attachdocumentation(nullptr);
}

// Replaces the comments of pline by blanks, collecting documentation.
static void blankcomments(void) {
  bool prevdoc = prevlinedoc != 0;
  prevlinedoc = 0;
  doccollector doc; // each line starts an empty collection
  const char ctrl = sc_ctrlchar;
  char *p = pline;
  while (*p != '\0') {
    if (commentstate != 0) {
      if (p[0] == '*' && p[1] == '/') {
        if (commentstate == 2)
          doc.flush();
        commentstate = 0;
        p[0] = p[1] = ' ';
        p += 2;
        continue;
      }
      int n = 1;
      if (p[0] == '/' && p[1] == '*') {
        diag(216);
        n = 2;
      }
      for (int i = 0; i < n; i++) {
        if (commentstate == 2)
          doc.add(p[i]);
        if (p[i] != '\n')
          p[i] = ' ';
      }
      p += n;
      continue;
    }
    // Outside comments only "/" and the quotes start anything.
    p += strcspn(p, "/\"'");
    if (*p == '\0')
      break;
    if (p[0] == '/' && p[1] == '*') {
      commentstate = 1;
      int n = 2;
      if (p[2] == '*' && (unsigned char)p[3] <= ' ') {
        attachwaiting();
        commentstate = 2;
        n = 3;
      }
      doc.reset();
      for (int i = 0; i < n; i++)
        p[i] = ' ';
      p += n;
      continue;
    }
    if (p[0] == '/' && p[1] == '/') {
      if (strchr(pline, LINE_JOINMARK) != nullptr)
        diag(49);
      if (p[2] == '/' && (unsigned char)p[3] <= ' ') {
        const char *t = p + 3;
        while (src_isblank(*t))
          t++;
        char text[sLINEBUF];
        src_strcopy(text, t, sizeof text);
        size_t tl = strlen(text);
        while (tl > 0 && (text[tl - 1] == '\n' || text[tl - 1] == '\r'))
          text[--tl] = '\0';
        if (!prevdoc)
          attachwaiting();
        insert_docstring(text);
        prevlinedoc = 1;
      }
      p[0] = '\n';
      p[1] = '\0';
      break;
    }
    if (p[0] == '"' || p[0] == '\'') {
      // A raw literal (control character before the quote, possibly with
      // "!") ends at the next quote; otherwise the control character
      // escapes the character after it.
      bool raw = (p > pline && p[-1] == ctrl) ||
                 (p > pline + 1 && p[-1] == '!' && p[-2] == ctrl);
      char quote = p[0];
      p++;
      while (*p != '\0' && *p != quote) {
        if (!raw && *p == ctrl && p[1] != '\0')
          p++;
        p++;
      }
      if (*p == quote)
        p++;
      continue;
    }
    p++;
  }
  if (commentstate == 2)
    doc.flush();
}

void preprocess(void) {
  if (!freading)
    return;
  int result;
  do {
    frame_poll_cancel();
    if (fetchline())
      blankcomments();
    lptr = pline;
    result = directive();
    if (result != DIR_NONE) {
      errorset(ERRSET_RESET);
    } else {
      substline(pline, sLINEMAX);
      lptr = pline;
    }
    if (sc_status == 1 && sc_listing && freading &&
        (result == DIR_NONE || result == DIR_EMPTY || result == DIR_OTHER)) {
      listpos++;
      if (listpos != fline) {
        listpos = fline;
        setlinedirect(fline);
      }
      if (result == DIR_EMPTY) {
        vc_writeasm(outf, "\n");
      } else {
        vc_writeasm(outf, pline);
        size_t len = strlen(pline);
        if (len == 0 || pline[len - 1] != '\n')
          vc_writeasm(outf, "\n");
      }
    }
  } while (result != DIR_NONE && result != DIR_TERM && freading);
}

// ---- life cycle ---------------------------------------------------------

void reset_source(void) {
  src_closeincludes();
  clearstk();
  curname_owned = false;
  frame_name = nullptr;
  litmax = 500;
  litidx = 0;
  if (litq == nullptr)
    litq = (cell *)malloc((size_t)litmax * sizeof(cell));
  pline[0] = '\0';
  lptr = pline;
  curlibrary = nullptr;
  sc_is_utf8 = 0;
  zerobytes = src_zerobytes = false;
  lexinit();
}

void cleanup_source(void) {
  src_closeincludes();
  if (curname_owned)
    free(inpfname);
  if (frame_name != nullptr)
    inpfname = frame_name;
  curname_owned = false;
  frame_name = nullptr;
  clearstk();
  free(litq);
  litq = nullptr;
  litidx = 0;
  litmax = 500;
  pline[0] = '\0';
  lptr = pline;
  curlibrary = nullptr;
}

// The top of the parser: the top-level loop of a pass, class specifiers,
// global, local and static variables, array dimensions, initializers in the
// literal queue and the indirection vectors of multi-dimensional arrays.
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "compiler.h"

#include <exception>

VC_VAR int64_t glb_declared = 0;
VC_VAR int64_t declared = 0;
VC_VAR int blocklevel = 0;
VC_VAR symbol *curfunc = nullptr;

SkipUnused::SkipUnused(bool skip, bool keepdata)
    : skip_(skip), keepdata_(keepdata), code_(code_idx), data_(glb_declared),
      unwinding_(std::uncaught_exceptions()) {
  if (skip_)
    sc_status = 3;
}

SkipUnused::~SkipUnused() {
  if (!skip_ || std::uncaught_exceptions() > unwinding_)
    return;
  sc_status = 2;
  code_idx = code_;
  if (!keepdata_)
    glb_declared = data_;
}

void diag_as_writing(int number) {
  int pass = sc_status;
  sc_status = 2;
  diag(number);
  sc_status = pass;
}

bool needidentifier(char *name) {
  cell val;
  char *str;
  int tok = lex(&val, &str);
  if (tok != TK_IDENTIFIER) {
    char buf[sLINEMAX + 1];
    diag(20, src_tokentext(tok, str, buf, sizeof buf));
    return false;
  }
  copyname(name, str);
  return true;
}

namespace {

// Largest number of cells an array (or the data segment, or a frame) may
// take: its byte size must stay within 2^31 - 1.
constexpr int64_t MAXCELLS = INT32_MAX / CELLSIZE;

// Skips the rest of a declaration up to and including its ";" (a "}" or
// the end of the input stays for the caller).
void skiptostmtend() {
  cell val;
  char *str;
  for (;;) {
    int tok = lex(&val, &str);
    if (tok == ';')
      return;
    if (tok == '}' || tok == 0) {
      lexpush();
      return;
    }
  }
}

// Appends `n` zero cells to the literal queue.
void litzeros(int64_t n) {
  for (int64_t i = 0; i < n; i++)
    litadd(0);
}

// Inserts `n` zero cells into the literal queue at `pos`.
void litinsertzeros(int pos, int64_t n) {
  if (n <= 0)
    return;
  int old = litidx;
  litzeros(n);
  memmove(litq + pos + n, litq + pos, sizeof(cell) * (size_t)(old - pos));
  for (int64_t i = 0; i < n; i++)
    litq[pos + i] = 0;
}

// Writes the first `count` cells of the literal queue as data: at most 16
// to a line, each value followed by a blank.
void dumpqueue(int count) {
  for (int i = 0; i < count;) {
    defstorage();
    for (int k = 0; k < 16 && i < count; k++, i++) {
      outval(litq[i], 0);
      stgwriten(" ", 1);
    }
    stgwriten("\n", 1);
  }
}

// ---- initializers ----

// Everything one initializer shares across its levels.
struct initctx {
  int kind;                    // KIND_ of the declared symbol
  int tag;                     // declared tag
  int *dims;                   // dimensions (open ones filled in)
  int numdims;                 // number of dimensions
  constvalue *enumlist;        // fields of an enumeration-indexed row
  int counts[sDIMEN_MAX];      // sub-array count recorded per level (-1)
  std::vector<int64_t> rows;   // lengths of the last-dimension rows
  int error;                   // an initializer error was flagged
  int counted0;                // elements read at level 0
};

// Error 48 for braces nested deeper than the array's dimensions, reported
// also while an unused declaration is passed over: such an initializer is
// wrong whether or not the array is used. The braced group is skipped up to
// its closing brace (a ";" or the end of the input stays for the caller);
// strings inside it leave nothing in the literal queue.
void surplusbraces(int *error) {
  {
    struct restore {
      int status;
      ~restore() { sc_status = status; }
    } restorestatus{sc_status};
    if (sc_status == 3)
      sc_status = 2;
    diag(48);
  }
  *error = 1;
  const int mark = litidx;
  cell val;
  char *str;
  for (int64_t depth = 1; depth > 0;) {
    int tok = lex(&val, &str);
    if (tok == '{') {
      depth++;
    } else if (tok == '}') {
      depth--;
    } else if (tok == ';' || tok == 0) {
      lexpush();
      break;
    }
  }
  litidx = mark;
}

// One value: a string (already queued by the lexer) or a constant; for an
// array a "{" here is one level of braces too many.
int initvalue(int kind, int *tag, int *error) {
  cell val;
  char *str;
  int tok = lex(&val, &str);
  if (tok == '{' && kind != KIND_VARIABLE) {
    *tag = 0;
    surplusbraces(error);
    return 1;
  }
  if (tok == TK_STRING) {
    *tag = 0;
    if (kind == KIND_VARIABLE) {
      diag(6);
      litidx = (int)val + 1;
    }
    return 1;
  }
  lexpush();
  if (vconstexpr(&val, tag, nullptr))
    litadd(val);
  else
    *error = 1;
  return 1;
}

// row = value | "{" [ element { "," element } ] [ "..." ] "}"
// `start` is where the row's cells begin in the literal queue: a string
// lexed as lookahead is already queued when the row is parsed.
int64_t initrow(int start, int kind, int tag, int64_t size, int zerofill,
                constvalue *enumlist, int *error) {
  int ellipsis = 0;
  int nvalues = 0; // values read (for the progression)
  cell prev1 = 0, prev2 = 0;
  if (!matchtoken('{')) {
    int t = 0;
    int before = start;
    initvalue(kind, &t, error);
    if (!matchtag(tag, t, 1))
      diag(213);
    if (litidx > before) {
      prev2 = prev1;
      prev1 = litq[litidx - 1];
      nvalues++;
    }
  } else {
    constvalue *field = enumlist ? enumlist->next : nullptr;
    int closed = 0;
    for (;;) {
      int elemstart = litidx;
      if (matchtoken('}')) {
        closed = 1;
        break;
      }
      if (matchtoken(TK_ELLIPSIS)) {
        ellipsis = 1;
        break;
      }
      if (enumlist && !field)
        diag(227);
      int elemtag = 0;
      int subellipsis = 0;
      cell s1 = 0, s2 = 0;
      int subvalues = 0;
      if (field && matchtoken('{')) {
        do {
          int before = litidx;
          if (matchtoken(TK_ELLIPSIS)) {
            subellipsis = 1;
            break;
          }
          initvalue(kind, &elemtag, error);
          if (litidx > before) {
            s2 = s1;
            s1 = litq[litidx - 1];
            subvalues++;
          }
        } while (matchtoken(','));
        needtoken('}');
      } else {
        int before = elemstart;
        initvalue(kind, &elemtag, error);
        if (litidx > before) {
          s2 = s1;
          s1 = litq[litidx - 1];
          subvalues++;
        }
      }
      if (subvalues >= 1) {
        prev2 = (subvalues >= 2) ? s2 : prev1;
        prev1 = s1;
        nvalues += subvalues;
      }
      int matchto = tag;
      if (field) {
        symbol *fsym = findconst(field->name);
        int64_t fsize = (fsym && fsym->kind == KIND_CONSTEXPR) ? fsym->length : 1;
        if (fsize < 1)
          fsize = 1;
        int64_t got = litidx - elemstart;
        if (got > fsize) {
          // a field is padded, never cut: the data would not fit the array
          diag(18);
          litidx = elemstart + (int)fsize;
        } else {
          cell step = (subellipsis && subvalues >= 2) ? (cell)((ucell)s1 - (ucell)s2) : 0;
          cell last = subvalues ? s1 : 0;
          while (litidx - elemstart < fsize) {
            if (subellipsis) {
              last = (cell)((ucell)last + (ucell)step);
              litadd(last);
            } else {
              litadd(0);
            }
          }
        }
        if (fsym)
          matchto = fsym->indextag;
        field = field->next;
      }
      if (!matchtag(matchto, elemtag, 1))
        diag(213);
      if (!matchtoken(','))
        break;
    }
    if (!closed)
      needtoken('}');
  }
  if (ellipsis) {
    if (size == 0 || nvalues == 0) {
      diag(41);
    } else if (litidx - start >= size) {
      diag(18);
    } else {
      cell step = (nvalues >= 2) ? (cell)((ucell)prev1 - (ucell)prev2) : 0;
      cell last = prev1;
      while (litidx - start < size) {
        last = (cell)((ucell)last + (ucell)step);
        litadd(last);
      }
    }
  }
  if (zerofill && size > 0)
    while (litidx - start < size)
      litadd(0);
  int64_t produced = litidx - start;
  if (size == 0)
    return produced;
  if (produced > size) {
    diag(18);
    litidx = start + (int)size;
  }
  return size;
}

// level = "{" element { "," element } "}"
void initdims(initctx &st, int level) {
  if (level < 0 || level >= sDIMEN_MAX || level >= st.numdims)
    return; // cannot happen: the recursion stops above the last dimension
  if (!needtoken('{'))
    return;
  int count = 0;
  int declaredlen = st.dims[level];
  for (;;) {
    int rowstart = litidx;
    if (matchtoken('}')) {
      lexpush();
      break;
    }
    if (declaredlen != 0 && count >= declaredlen) {
      // surplus: reported once, then read and dropped so that parsing
      // goes on after the initializer
      if (!st.error)
        diag(18);
      st.error = 1;
      int saved = st.counts[level + 1 < sDIMEN_MAX ? level + 1 : level];
      size_t rows = st.rows.size();
      if (st.numdims - 1 - level >= 2)
        initdims(st, level + 1);
      else
        initrow(rowstart, st.kind, st.tag, st.dims[level + 1], 1, st.enumlist,
                &st.error);
      litidx = rowstart;
      st.rows.resize(rows);
      st.counts[level + 1 < sDIMEN_MAX ? level + 1 : level] = saved;
      if (!matchtoken(','))
        break;
      continue;
    }
    count++;
    if (st.numdims - 1 - level >= 2) {
      initdims(st, level + 1);
    } else {
      initrow(rowstart, st.kind, st.tag, st.dims[level + 1], 1, st.enumlist,
              &st.error);
      st.rows.push_back(litidx - rowstart);
    }
    if (!matchtoken(','))
      break;
  }
  needtoken('}');
  if (level == 0)
    st.counted0 = count;
  if (st.counts[level] >= 0) {
    if (count < st.counts[level]) {
      diag(52);
      st.error = 1;
    } else if (count > st.counts[level]) {
      diag(18);
      st.error = 1;
    }
  }
  st.counts[level] = count;
}

// Write position shared by the recursion of fillindirect.
int fill_wpos;

int64_t fillindirect(const int dims[], int numdims, int level, int64_t increment,
                     int startlit, const std::vector<int64_t> &rows, size_t *used) {
  if (level == 0)
    fill_wpos = startlit;
  if (level >= numdims - 1)
    return 0;
  int n = dims[level];
  int64_t accum = 0;
  if (dims[level + 1] == 0) {
    for (int i = 0; i < n; i++) {
      litq[fill_wpos++] = (cell)((n + accum + increment) * CELLSIZE);
      int64_t len = (*used < rows.size()) ? rows[*used] : 0;
      accum += len - 1;
      (*used)++;
    }
  } else {
    for (int i = 0; i < n; i++)
      litq[fill_wpos++] =
          (cell)((n + (int64_t)i * (dims[level + 1] - 1) + increment) * CELLSIZE);
    accum = (int64_t)n * (dims[level + 1] - 1);
  }
  if (numdims - level >= 3 && n > 0) {
    increment += (int64_t)(n - 1) * dims[level + 1];
    for (int i = 0; i < n; i++)
      increment += fillindirect(dims, numdims, level + 1, increment, startlit,
                                rows, used);
  }
  return accum;
}

// Cells of the indirection vectors of an array with these dimensions.
int64_t vectorcells(const int dims[], int numdims) {
  if (numdims <= 1)
    return 0;
  return arraysize(dims, numdims - 1, 0);
}

} // namespace

// ---- exported ----

void parser_resetpass(void) {
  curfunc = nullptr;
  retstate = 0;
  prevstmt = 0;
  declared = 0;
  glb_declared = 0;
  blocklevel = 0;
  statements_resetpass();
  // library use counts are counted again by the calls of each pass, so
  // that a library used only by skipped code is not written out
  for (constvalue *lib = libname_tab.next; lib; lib = lib->next)
    lib->value = 0;
}

void parser_cleanup(void) {
  parser_resetpass();
  states_cleanup();
}

int64_t arraysize(const int dims[], int numdims, int level) {
  int64_t total = 0, prod = 1;
  for (int l = level; l < numdims; l++) {
    prod *= dims[l] > 0 ? dims[l] : 0;
    total += prod;
    if (prod > MAXCELLS || total > MAXCELLS)
      return -1;
  }
  return total;
}

void dumpliterals(void) {
  dumpqueue(litidx);
}

cell readdim(int *indextag, constvalue **enumlist) {
  *indextag = 0;
  *enumlist = nullptr;
  if (matchtoken(']'))
    return 0;
  cell val = 0;
  int tag = 0;
  symbol *sym = nullptr;
  vconstexpr(&val, &tag, &sym);
  *indextag = tag;
  if (val < 0 || val > MAXCELLS) {
    diag(9);
    val = 0;
  }
  needtoken(']');
  if (sym && sym->kind == KIND_CONSTEXPR && (sym->usage & USE_ENUMROOT))
    *enumlist = sym->members;
  return val;
}

void readinit(int kind, int tag, cell *size, int dims[], int numdims,
              constvalue *enumlist) {
  int start = litidx;
  int isarray = (kind == KIND_ARRAY || kind == KIND_REFARRAY) && numdims > 0;
  *size = 1;
  if (!matchtoken('=')) {
    if (!isarray)
      return;
    int anyopen = 0;
    for (int i = 0; i < numdims; i++)
      if (dims[i] == 0)
        anyopen = 1;
    int64_t s = anyopen ? -1 : arraysize(dims, numdims, 0);
    if (s < 0) {
      diag(9);
      *size = 0;
      return;
    }
    litzeros(vectorcells(dims, numdims));
    if (numdims > 1) {
      size_t used = 0;
      std::vector<int64_t> none;
      fillindirect(dims, numdims, 0, 0, start, none, &used);
    }
    *size = (cell)s;
    return;
  }
  if (!isarray) {
    int t = 0, err = 0;
    initvalue(kind, &t, &err);
    if (!matchtag(tag, t, 1))
      diag(213);
    *size = 1;
    return;
  }
  if (numdims == 1) {
    int err = 0;
    int64_t s = initrow(start, kind, tag, dims[0], 0, enumlist, &err);
    if (s > MAXCELLS) {
      diag(9);
      s = 0;
    }
    *size = (cell)s;
    if (*size == 0)
      *size = litidx - start;
    return;
  }
  // multi-dimensional
  initctx st;
  st.kind = kind;
  st.tag = tag;
  st.dims = dims;
  st.numdims = numdims;
  st.enumlist = enumlist;
  for (int i = 0; i < sDIMEN_MAX; i++)
    st.counts[i] = -1;
  st.error = 0;
  st.counted0 = 0;
  int declared0[sDIMEN_MAX];
  for (int i = 0; i < numdims; i++)
    declared0[i] = dims[i];
  initdims(st, 0);
  int dimerror = 0;
  for (int i = 0; i < numdims - 1; i++) {
    int counted = st.counts[i] < 0 ? 0 : st.counts[i];
    if (i == 0)
      counted = st.counted0;
    if (declared0[i] == 0) {
      dims[i] = counted;
    } else if (counted < declared0[i]) {
      diag(52);
      dimerror = 1;
    } else if (counted > declared0[i]) {
      diag(18);
      dimerror = 1;
    }
  }
  int64_t s = 0;
  int64_t vcells = vectorcells(dims, numdims);
  if (vcells < 0 || (dims[numdims - 1] != 0 && arraysize(dims, numdims, 0) < 0)) {
    diag(9);
    litidx = start;
    *size = 0;
    return;
  }
  // room for the indirection vectors in front of the rows
  litinsertzeros(start, vcells);
  if (dims[numdims - 1] != 0)
    s = arraysize(dims, numdims, 0);
  if (!dimerror && !st.error) {
    size_t used = 0;
    fillindirect(dims, numdims, 0, 0, start, st.rows, &used);
  }
  if (s == 0)
    s = litidx - start;
  if (s > MAXCELLS) {
    diag(9);
    s = 0;
  }
  *size = (cell)s;
}

// ---- top level ----

// program = { declaration }
void parsetop(void) {
  while (freading) {
    cell val;
    char *str;
    int fpublic, fstatic, fstock, fconst;
    int tok = lex(&val, &str);
    switch (tok) {
    case 0:
      break;
    case '{':
      diag(55);
      break;
    case '}':
      diag(54);
      break;
    case TK_CONST:
      declconst(SCOPE_GLOBAL);
      break;
    case TK_ENUM:
      declenum(SCOPE_GLOBAL);
      break;
    case TK_FORWARD:
      declstub(0);
      break;
    case TK_NATIVE:
      declstub(1);
      break;
    case TK_NEW:
      // after error 42 the declaration goes on with the specifiers that
      // remain, so that its name is still known
      readclassspec(tok, &fpublic, &fstatic, &fstock, &fconst);
      declglobal(nullptr, 0, fpublic, fstatic, fstock, fconst);
      break;
    case TK_OPERATOR:
    case TK_IDENTIFIER:
    case TK_LABEL:
      lexpush();
      if (!declfunction(nullptr, -1, 0, 0, 0)) {
        diag(10);
        lexclr(1);
        litidx = 0;
      }
      break;
    case TK_PUBLIC:
    case TK_STATIC:
    case TK_STOCK:
      readclassspec(tok, &fpublic, &fstatic, &fstock, &fconst);
      declspecified(fpublic, fstatic, fstock, fconst);
      break;
    default:
      if (!freading)
        return;
      diag(10);
      lexclr(1);
      litidx = 0;
      break;
    }
  }
}

int readclassspec(int firsttoken, int *fpublic, int *fstatic, int *fstock,
                  int *fconst) {
  *fpublic = *fstatic = *fstock = *fconst = 0;
  int err = 0;
  auto flagof = [&](int tok) -> int * {
    switch (tok) {
    case TK_CONST:
      return fconst;
    case TK_PUBLIC:
      return fpublic;
    case TK_STATIC:
      return fstatic;
    case TK_STOCK:
      return fstock;
    default:
      return nullptr;
    }
  };
  if (int *f = flagof(firsttoken))
    *f = 1;
  for (;;) {
    cell val;
    char *str;
    int tok = lex(&val, &str);
    int *f = flagof(tok);
    if (!f) {
      lexpush();
      break;
    }
    if (*f) {
      err = 1;
      break;
    }
    *f = 1;
  }
  if (*fpublic && *fstatic) {
    *fpublic = *fstatic = 0;
    err = 1;
  }
  if (err) {
    diag(42);
    return 0;
  }
  return 1;
}

void declspecified(int fpublic, int fstatic, int fstock, int fconst) {
  int tag = vc_addtag(nullptr);
  cell val;
  char *str;
  int tok = lex(&val, &str);
  if (tok == TK_NATIVE) {
    diag(42);
    lexclr(1);
    litidx = 0;
  } else if (tok == TK_IDENTIFIER) {
    char name[sNAMEMAX + 1];
    copyname(name, str);
    if (!fconst && !(fpublic && fstock)) {
      if (declfunction(name, tag, fpublic, fstatic, fstock))
        return;
    }
    declglobal(name, tag, fpublic, fstatic, fstock, fconst);
  } else if (tok == TK_OPERATOR) {
    lexpush();
    if (!declfunction(nullptr, tag, fpublic, fstatic, fstock)) {
      diag(10);
      lexclr(1);
      litidx = 0;
    }
  } else {
    lexpush();
    needtoken(TK_IDENTIFIER);
    lexclr(1);
    litidx = 0;
  }
}

// globals = declarator { "," declarator } ";"
// declarator = [ tag ":" ] name { "[" [ constant ] "]" } [ "=" initializer ]
void declglobal(const char *firstname, int firsttag, int fpublic, int fstatic,
                int fstock, int fconst) {
  insert_docstring("\1");
  int filenum = fcurrent;
  int first = 1;
  do {
    char name[sNAMEMAX + 1];
    int tag;
    if (first && firstname) {
      copyname(name, firstname);
      tag = firsttag;
    } else {
      tag = vc_addtag(nullptr);
      if (!needidentifier(name)) {
        lexpush();
        return;
      }
    }
    first = 0;
    int kind = KIND_VARIABLE;
    int dims[sDIMEN_MAX] = {0, 0, 0}, idxtag[sDIMEN_MAX] = {0, 0, 0};
    int numdim = 0;
    constvalue *enumlist = nullptr;
    symbol *sym = findglb(name);
    if (!sym)
      sym = findconst(name);
    int discard = 0;
    if (sym && (sym->usage & USE_DEFINED))
      diag(21, name);
    if (sym && sym->kind != KIND_VARIABLE && sym->kind != KIND_ARRAY) {
      if (!(sym->usage & USE_DEFINED))
        diag(21, name);
      discard = 1; // never reuse a function or constant as a variable
      sym = nullptr;
    }
    int ispublic = fpublic || name[0] == '@';
    while (matchtoken('[')) {
      kind = KIND_ARRAY;
      if (numdim == sDIMEN_MAX) {
        diag(53);
        return;
      }
      constvalue *el = nullptr;
      dims[numdim] = (int)readdim(&idxtag[numdim], &el);
      enumlist = el;
      if (ispublic)
        diag(56, name);
      numdim++;
    }
    if (sym && sym->kind != kind)
      sym = nullptr, discard = 1;
    SkipUnused skip(sc_status == 2 && sym &&
                        !(sym->usage & (USE_READ | USE_WRITTEN | USE_PUBLIC)),
                    true);
    const bool skipped = skip.skipping();
    begdseg();
    if (sc_alignnext && !skipped && sc_dataalign > 0) {
      while (((glb_declared + litidx) * CELLSIZE) % sc_dataalign != 0)
        litadd(0);
      dumpliterals();
      glb_declared += litidx;
      sc_alignnext = 0;
      litidx = 0;
    }
    cell size = 1;
    readinit(kind, tag, &size, dims, numdim, enumlist);
    if (kind == KIND_ARRAY && numdim == 1)
      dims[0] = (int)size;
    int laidout = 1;
    if (glb_declared + size > MAXCELLS) {
      diag(106);
      laidout = 0;
    }
    if (laidout) {
      // the queued values, then the rest of the array as zero cells
      dumpqueue(litidx < size ? litidx : (int)size);
      dumpzeros((int64_t)size > litidx ? (int64_t)size - litidx : 0);
    }
    litidx = 0;
    if (!discard) {
      if (sym) {
        sym->addr = (cell)(glb_declared * CELLSIZE);
        sym->usage |= USE_DEFINED;
        sym->codepos = code_idx;
      } else {
        sym = addvariable(name, (cell)(glb_declared * CELLSIZE), kind,
                          SCOPE_GLOBAL, tag, dims, numdim, idxtag);
      }
    }
    if (sym) {
      if (ispublic)
        sym->usage |= USE_PUBLIC;
      if (fconst)
        sym->usage |= USE_CONST;
      if (fstock)
        sym->usage |= USE_STOCK;
      if (fstatic)
        sym->fileno = filenum;
      sc_attachdocumentation(sym);
    }
    if (!skipped && !discard)
      glb_declared += size;
  } while (matchtoken(',')); // `skip` ended with the declarator
  needtoken(TK_STMTEND);
}

// locals = ( "new" | "static" ) [ "const" ] declarator { "," declarator } ";"
int decllocal(int fstatic) {
  int fconst = matchtoken(TK_CONST);
  int kind = KIND_VARIABLE;
  do {
    int tag = vc_addtag(nullptr);
    char name[sNAMEMAX + 1];
    if (!needidentifier(name)) {
      lexpush();
      return kind;
    }
    if (name[0] == '@')
      diag(56, name);
    symbol *old = findloc(name);
    if (old && old->nesting == blocklevel)
      diag(21, name);
    int dims[sDIMEN_MAX] = {0, 0, 0}, idxtag[sDIMEN_MAX] = {0, 0, 0};
    int numdim = 0;
    constvalue *enumlist = nullptr;
    while (matchtoken('[')) {
      if (numdim == sDIMEN_MAX) {
        diag(53);
        return kind;
      }
      constvalue *el = nullptr;
      dims[numdim] = (int)readdim(&idxtag[numdim], &el);
      enumlist = el;
      numdim++;
    }
    kind = numdim ? KIND_ARRAY : KIND_VARIABLE;
    cell size = 1;
    int p = litidx;
    if (kind == KIND_ARRAY || fstatic) {
      if (sc_alignnext && sc_dataalign > 0) {
        while (((glb_declared + litidx) * CELLSIZE) % sc_dataalign != 0)
          litadd(0);
        sc_alignnext = 0;
      }
      p = litidx;
      readinit(kind, tag, &size, dims, numdim, enumlist);
      if (size == 0) {
        skiptostmtend();
        return kind;
      }
      if (kind == KIND_ARRAY && numdim == 1)
        dims[0] = (int)size;
      if (fstatic) {
        while (litidx < p + size)
          litadd(0);
        symbol *sym = addvariable(name, (cell)((glb_declared + p) * CELLSIZE),
                                  kind, SCOPE_STATIC, tag, dims, numdim, idxtag);
        for (symbol *s = sym; s; s = finddepend(s))
          s->nesting = blocklevel;
        if (fconst)
          sym->usage |= USE_CONST;
        continue;
      }
    }
    if (declared + size > MAXCELLS) {
      diag(9);
      litidx = p;
      continue;
    }
    declared += size;
    symbol *sym = addvariable(name, (cell)(-declared * CELLSIZE), kind,
                              SCOPE_LOCAL, tag, dims, numdim, idxtag);
    int staged = 0, start = 0;
    if (kind == KIND_VARIABLE) {
      if (!staging) {
        stgset(1);
        staged = 1;
      }
      start = stgidx;
    }
    // In an aligned frame the padding lies between the frame and the
    // locals, so a new local is not the cell at the top of the stack: no
    // declaration marker then, which keeps the optimizer from turning the
    // allocation and store into a push.
    if (!alignedframe)
      markexpr(sLDECL, name, (cell)(-declared * CELLSIZE));
    modstk((int)(-size * CELLSIZE));
    if (curfunc && curfunc->stackneed < declared + 1)
      curfunc->stackneed = (int)(declared + 1);
    for (symbol *s = sym; s; s = finddepend(s))
      s->nesting = blocklevel;
    if (fconst)
      sym->usage |= USE_CONST;
    if (kind == KIND_VARIABLE) {
      int ctag = tag;
      int assigned = 0;
      if (matchtoken('=')) {
        evalexprs(0, 0, 0, 0, &ctag, nullptr, 1);
        assigned = 1;
      } else {
        ldconst(0, sPRI);
      }
      check_userop(nullptr, ctag, tag, 2, nullptr, &ctag);
      value lval = {};
      lval.symbol = sym;
      lval.tag = tag;
      lval.kind = KIND_VARIABLE;
      store(&lval);
      markexpr(sEXPR, nullptr, 0);
      if (staged) {
        stgout(start);
        stgset(0);
      }
      if (!matchtag(tag, ctag, 1))
        diag(213);
      if (!assigned)
        sym->usage &= (unsigned char)~USE_WRITTEN;
    } else {
      int queued = litidx - p;
      if (queued < size)
        fillarray(sym, size * CELLSIZE, 0);
      if (queued > 0) {
        int uniform = 1;
        for (int i = p + 1; i < litidx; i++)
          if (litq[i] != litq[p])
            uniform = 0;
        if (uniform) {
          fillarray(sym, (cell)queued * CELLSIZE, litq[p]);
          litidx = p;
        } else {
          ldconst((cell)((glb_declared + p) * CELLSIZE), sPRI);
          copyarray(sym, (cell)queued * CELLSIZE);
        }
      }
    }
  } while (matchtoken(','));
  needtoken(TK_STMTEND);
  return kind;
}

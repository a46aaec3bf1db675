// Functions: definitions, old-style and forward prototypes, natives,
// argument lists with their defaults, array results and user-defined
// operator functions with their internal and display names.
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "compiler.h"

VC_VAR int retstate = 0;
VC_VAR int prevstmt = 0;

namespace {

// The list ends at the first record whose kind is 0, so that record must be in place before anyone
// counts; a null list counts as empty.
int countargs(const arginfo *args) {
  int n = 0;
  if (args)
    while (args[n].kind != 0)
      n++;
  return n;
}

// Frees what one argument description owns.
void freearg(arginfo *arg) {
  free(arg->tags);
  arg->tags = nullptr;
  // A sizeof or tagof default has bit 1 set as well, so the 0xc0 bits are tested first; the name
  // would otherwise be released as if it were array data. Clearing the pointers lets a second call
  // on the same record do no harm.
  if (arg->hasdefault & 0xc0) {
    free(arg->defvalue.symname);
    arg->defvalue.symname = nullptr;
  } else if ((arg->hasdefault & 1) && arg->kind == KIND_REFARRAY) {
    free(arg->defvalue.array.data);
    arg->defvalue.array.data = nullptr;
  }
}

// Appends a description to a function's list (moving its allocations).
void appendarg(symbol *sym, const arginfo &arg) {
  // The record is copied bitwise, so its tag list and default now belong to the function. The
  // caller must not free them afterwards, which is why readargs disarms its guard after the call.
  int n = countargs(sym->args);
  // Room for the n old records, the new one and the closing record of zeros: with three arguments
  // present, five records are allocated.
  arginfo *grown =
      (arginfo *)realloc(sym->args, sizeof(arginfo) * (size_t)(n + 2));
  if (!grown)
    diag(103);
  sym->args = grown;
  sym->args[n] = arg;
  memset(&sym->args[n + 1], 0, sizeof(arginfo));
}

// Appends `src` to the `len` bytes of text in `dest` (a buffer of `size`
// bytes), cut short where the buffer ends; returns the new length.
size_t appendtext(char *dest, size_t size, size_t len, const char *src) {
  // One byte stays reserved for the terminator, so len must be below size on entry. With size 4,
  // appending "cdef" to "ab" leaves "abc" and returns 3.
  while (*src != '\0' && len + 1 < size)
    dest[len++] = *src++;
  dest[len] = '\0';
  return len;
}

// The text of one tag in an operator's internal name: the tag number in
// lower-case hexadecimal, with a "0" before a leading letter digit.
void optagtext(char *buf, size_t size, int tag) {
  static const char hexdigits[] = "0123456789abcdef";
  // The top bit is dropped, so a tag number gives the same text with or without it.
  unsigned v = (unsigned)tag & 0x7fffffffu;
  char digits[8];
  int n = 0;
  // The digits come out lowest first and are reversed below. The loop body runs before the test so
  // that tag 0 still yields one digit, "0".
  do {
    digits[n++] = hexdigits[v & 0xf];
    v >>= 4;
  } while (v != 0);
  char text[sizeof digits + 2];
  size_t len = 0;
  // Each tag text has to start with a decimal digit: funcdisplayname takes a leading letter for an
  // ordinary name and ends the operator at the first decimal digit. Tag 10 becomes "0a", while tag
  // 26 stays "1a".
  if (digits[n - 1] >= 'a')
    text[len++] = '0';
  while (n > 0)
    text[len++] = digits[--n];
  text[len] = '\0';
  if (size > 0)
    appendtext(buf, size, 0, text);
}

// The name of a tag for messages.
const char *tagdisplay(int tag, char *buf, size_t size) {
  // The tag table is searched for the number without PUBLICTAG and then with it, since a name may
  // be recorded under either form. A tag found under neither is shown as "_" when it is 0 and in
  // hexadecimal otherwise.
  constvalue *c = constval_with_value(&tagname_tab, (cell)(tag & ~PUBLICTAG));
  if (!c)
    c = constval_with_value(&tagname_tab, (cell)((ucell)(unsigned)tag | PUBLICTAG));
  if (c)
    snprintf(buf, size, "%s", c->name);
  else if (tag == 0)
    snprintf(buf, size, "_");
  else
    snprintf(buf, size, "%x", (unsigned)tag);
  return buf;
}

// One argument:
// arg = [ "&" | "const" ] [ tags ] name { "[" [ constant ] "]" }
//       [ "=" ( constant | "sizeof" ident { "[]" } | "tagof" ident | array ) ]
// Returns 0 when no symbol was declared for it.
int readarg(const char *name, int ident, cell offset, const std::vector<int> &tags,
            int fpublic, int fconst, arginfo *arg) {
  memset(arg, 0, sizeof *arg);
  copyname(arg->name, name);
  int dims[sDIMEN_MAX] = {0, 0, 0}, idxtag[sDIMEN_MAX] = {0, 0, 0};
  int numdim = 0;
  int declare = 1;
  if (matchtoken('[')) {
    if (ident == KIND_REFERENCE)
      diag(67, name);
    // Pushed back so that the loop reads the first bracket the same way as the following ones.
    lexpush();
    while (matchtoken('[')) {
      if (numdim == sDIMEN_MAX) {
        diag(53);
        // Surplus dimensions are still read, to keep the parser in step with the source, but they
        // are not stored and no local is declared. The description itself is completed all the
        // same.
        declare = 0;
        // the rest of the brackets
        constvalue *el;
        int t;
        readdim(&t, &el);
        continue;
      }
      constvalue *el = nullptr;
      dims[numdim] = (int)readdim(&idxtag[numdim], &el);
      numdim++;
    }
    ident = KIND_REFARRAY;
    if (matchtoken('=')) {
      // readinit looks for the "=" itself, so it has to find it again.
      lexpush();
      // readinit puts the default's cells at the end of the literal queue. They are copied into
      // the description and the queue is cut back to this mark, so that they are not written out
      // with the function's own literals.
      int start = litidx;
      cell size = 0;
      readinit(KIND_REFARRAY, tags[0], &size, dims, numdim, nullptr);
      int len = litidx - start;
      // The product is kept in 64 bits and checked after each factor, so it cannot overflow before
      // the limit on the byte size is noticed.
      int64_t prod = 1;
      for (int i = 0; i < numdim; i++) {
        prod *= dims[i];
        if (prod > INT32_MAX / CELLSIZE) {
          diag(9);
          prod = 0;
          break;
        }
      }
      arg->hasdefault = 1;
      // At least one cell is requested, because malloc may return null for a size of 0 and that
      // would be taken for a lack of memory.
      arg->defvalue.array.data = (cell *)malloc(sizeof(cell) * (size_t)(len > 0 ? len : 1));
      if (!arg->defvalue.array.data)
        diag(103);
      if (len > 0)
        memcpy(arg->defvalue.array.data, litq + start, sizeof(cell) * (size_t)len);
      arg->defvalue.array.size = len;
      // The larger of the declared size and the initializer counts. A product of 10 with 3 literal
      // cells gives size 3 and arraysize 10; a product of 0 leaves the literal count for both.
      arg->defvalue.array.arraysize = (int)(prod > len ? prod : len);
      arg->defvalue.array.addr = -1;
      litidx = start;
    }
  } else if (matchtoken('=')) {
    arg->hasdefault = 1;
    // 0x80 marks a sizeof default and 0x40 a tagof default. For these the name is stored instead
    // of a value, and readargs checks it once the whole list is known.
    int which = 0;
    if (matchtoken(TK_SIZEOF))
      which = 0x80;
    else if (matchtoken(TK_TAGOF))
      which = 0x40;
    if (which) {
      if (ident == KIND_REFERENCE)
        diag(66, name);
      int parens = 0;
      while (matchtoken('('))
        parens++;
      cell val;
      char *str;
      char *symname = nullptr;
      short level = 0;
      if (needtoken(TK_IDENTIFIER)) {
        tokeninfo(&val, &str);
        // The name outlives this token, so the description keeps its own copy, which freearg
        // releases.
        symname = strdup(str);
        if (!symname)
          diag(103);
      }
      if (which == 0x80)
        while (matchtoken('[')) {
          // Each empty bracket pair goes one dimension deeper: "sizeof a[][]" is stored with level
          // 2.
          level++;
          needtoken(']');
        }
      while (parens-- > 0)
        needtoken(')');
      // Just a plain variable can take such a default. For other kinds, or without a name, the
      // default becomes the value 0 and no 0xc0 bit is set, so freearg and argsequal do not look
      // for a name.
      if (ident == KIND_VARIABLE && symname) {
        arg->hasdefault |= (unsigned char)which;
        arg->defvalue.symname = symname;
        arg->defvalue.level = level;
      } else {
        free(symname);
        arg->defvalue.val = 0;
      }
    } else {
      cell v = 0;
      int t = 0;
      vconstexpr(&v, &t, nullptr);
      arg->defvalue.val = v;
      arg->defvalue_tag = t;
      if (!matchtag(tags[0], t, 1))
        diag(213);
    }
  }
  // From here on the description counts as present, since kind 0 would end the list.
  arg->kind = (signed char)ident;
  arg->usage = fconst ? USE_CONST : 0;
  arg->numtags = (int)tags.size();
  arg->tags = (int *)malloc(sizeof(int) * tags.size());
  if (!arg->tags)
    diag(103);
  memcpy(arg->tags, tags.data(), sizeof(int) * tags.size());
  arg->numdim = numdim;
  for (int i = 0; i < numdim; i++) {
    arg->dim[i] = dims[i];
    arg->idxtag[i] = idxtag[i];
  }
  if (!declare)
    return 0;
  // A second argument of the same name is reported and gets no local of its own, but its
  // description stays in the list so that the later positions do not shift.
  if (findloc(name)) {
    diag(21, name);
    return 0;
  }
  symbol *s = addvariable(name, offset, ident, SCOPE_LOCAL, tags[0], dims,
                          numdim, idxtag);
  if (!s)
    return 0;
  // Arguments and the records of their deeper dimensions sit at level 0, outside the body's level
  // 1, so they outlast the clean-up of the body's blocks.
  for (symbol *d = s; d; d = finddepend(d))
    d->nesting = 0;
  // What is stored in a reference reaches the caller, so such an argument counts as read even if
  // the body never reads it; arguments of public functions are treated likewise.
  if (ident == KIND_REFERENCE || fpublic)
    s->usage |= USE_READ;
  if (fconst)
    s->usage |= USE_CONST;
  return 1;
}

// The label of the implementation for `listid` placed before its body.
void placestatelabel(symbol *sym, int listid) {
  if (!sym->statelist || listid == 0)
    return;
  constvalue *c = state_impl(sym->statelist, listid);
  // "0" marks a lone fallback that keeps the function's own address
  if (c != nullptr && c->name[0] != '\0' && strcmp(c->name, "0") != 0)
    setlabel((int)strtol(c->name, nullptr, 16));
}

} // namespace

// ---- names ----

char *operator_symname(char *symname, const char *opername, int tag1, int tag2,
                       int numtags, int resulttag) {
  // The internal name encodes the tags, so each combination of tags is a function of its own. "+"
  // on tags 3 and 0 gives "3+0", "=" from tag 5 to tag 3 gives "3=5" with the result first, and
  // unary "-" on tag 10 gives "-0a". "~" is written in the unary form although it takes two
  // arguments.
  char t1[16], t2[16];
  optagtext(t1, sizeof t1, tag1);
  optagtext(t2, sizeof t2, tag2);
  size_t len;
  if (strcmp(opername, "=") == 0) {
    char r[16];
    optagtext(r, sizeof r, resulttag);
    len = appendtext(symname, sOPNAMEMAX, 0, r);
    len = appendtext(symname, sOPNAMEMAX, len, opername);
    appendtext(symname, sOPNAMEMAX, len, t1);
  } else if (numtags == 1 || strcmp(opername, "~") == 0) {
    len = appendtext(symname, sOPNAMEMAX, 0, opername);
    appendtext(symname, sOPNAMEMAX, len, t1);
  } else {
    len = appendtext(symname, sOPNAMEMAX, 0, t1);
    len = appendtext(symname, sOPNAMEMAX, len, opername);
    appendtext(symname, sOPNAMEMAX, len, t2);
  }
  return symname;
}

// Undoes operator_symname for messages. A name that starts with a letter, "_" or "@" is copied;
// otherwise a leading tag number means two tags around the operator, and anything else an operator
// followed by one tag.
char *funcdisplayname(char *dest, const char *funcname) {
  unsigned char c0 = (unsigned char)funcname[0];
  if (c0 == '\0' || isalpha(c0) || c0 == '_' || c0 == '@') {
    appendtext(dest, sDISPLAYMAX, 0, funcname);
    return dest;
  }
  char op[8] = "";
  char tagname1[sNAMEMAX + 1], tagname2[sNAMEMAX + 1];
  const char *p = funcname;
  if (!ishex(*p) || *p == '-') {
    // unary: operator, then the tag
    int n = 0;
    while (*p && !isdigit((unsigned char)*p) && n < (int)sizeof op - 1)
      op[n++] = *p++;
    op[n] = '\0';
    int tag = (int)strtoul(p, nullptr, 16);
    snprintf(dest, sDISPLAYMAX, "operator%s(%s:)", op,
             tagdisplay(tag, tagname1, sizeof tagname1));
    return dest;
  }
  char *end;
  // strtoul stops at the operator, and the operator runs up to the next decimal digit. "3=5"
  // splits into 3, "=" and 5 and is shown as the name of tag 3, "operator=", and the name of tag 5
  // in parentheses.
  int tag1 = (int)strtoul(p, &end, 16);
  p = end;
  int n = 0;
  while (*p && !isdigit((unsigned char)*p) && n < (int)sizeof op - 1)
    op[n++] = *p++;
  op[n] = '\0';
  int tag2 = (int)strtoul(p, nullptr, 16);
  if (strcmp(op, "=") == 0)
    snprintf(dest, sDISPLAYMAX, "%s:operator%s(%s:)",
             tagdisplay(tag1, tagname1, sizeof tagname1), op,
             tagdisplay(tag2, tagname2, sizeof tagname2));
  else
    snprintf(dest, sDISPLAYMAX, "operator%s(%s:,%s:)", op,
             tagdisplay(tag1, tagname1, sizeof tagname1),
             tagdisplay(tag2, tagname2, sizeof tagname2));
  return dest;
}

// ---- operators ----

int readopname(char *name) {
  cell val;
  char *str;
  int tok = lex(&val, &str);
  const char *text = nullptr;
  switch (tok) {
  case '+': text = "+"; break;
  case '-': text = "-"; break;
  case '*': text = "*"; break;
  case '/': text = "/"; break;
  case '%': text = "%"; break;
  case '!': text = "!"; break;
  case '~': text = "~"; break;
  case '=': text = "="; break;
  case '<': text = "<"; break;
  case '>': text = ">"; break;
  case TK_EQ: text = "=="; break;
  case TK_NE: text = "!="; break;
  case TK_LE: text = "<="; break;
  case TK_GE: text = ">="; break;
  case TK_INC: text = "++"; break;
  case TK_DEC: text = "--"; break;
  default:
    diag(7);
    name[0] = '\0';
    return 0;
  }
  // The longest operators have two characters, so three bytes hold the text and its terminator.
  snprintf(name, 3, "%s", text);
  return tok;
}

// "!" and the comparisons must result in "bool:" and "~" must have no result tag; other operators
// may return what they like. Both callers go on after the diagnostic.
int checkoptag(int opertok, int resulttag, const char *opername) {
  switch (opertok) {
  case '!':
  case '<':
  case '>':
  case TK_EQ:
  case TK_NE:
  case TK_LE:
  case TK_GE:
    if (resulttag != vc_addtag("bool")) {
      diag(63, opername, "bool:");
      return 0;
    }
    break;
  case '~':
    if (resulttag != 0) {
      diag(63, opername, "_:");
      return 0;
    }
    break;
  default:
    break;
  }
  return 1;
}

// Called after readargs, because the argument tags are part of the name. It checks the arguments,
// adds a record under the internal name, moves the contents of `sym` there, merges an earlier
// record of that name and then deletes `sym`. Callers must go on with the returned pointer.
symbol *renameoperator(int opertok, symbol *sym, const char *opername,
                       int resulttag) {
  int tags[2] = {0, 0};
  int count = 0;
  for (arginfo *a = sym->args; a && a->kind != 0; a++, count++) {
    // Two tags are enough for the name, but counting continues so that a third argument fails the
    // check below.
    if (count < 2) {
      if (a->numtags > 1)
        diag(65, count + 1);
      tags[count] = a->tags ? a->tags[0] : 0;
    }
    if (opertok == '~' && count == 0) {
      if (a->kind != KIND_REFARRAY)
        diag(73, a->name);
    } else if (a->kind != KIND_VARIABLE) {
      diag(66);
    }
    if (a->hasdefault)
      diag(59);
  }
  int ok;
  // "-" is the one operator that exists in both a unary and a binary form. "~" falls under the
  // default and needs two arguments, the first of them an array.
  switch (opertok) {
  case '=':
  case '!':
  case TK_INC:
  case TK_DEC:
    ok = count == 1;
    break;
  case '-':
    ok = count == 1 || count == 2;
    break;
  default:
    ok = count == 2;
    break;
  }
  if (!ok)
    diag(62);
  // At least one tag must be nonzero, or the function would replace the built-in operation on
  // untagged cells. For "=" the result tag counts besides the argument's, so "3=0" and "0=3" are
  // both allowed.
  if (tags[0] == 0 &&
      ((opertok == '=' && resulttag == 0) || (opertok != '=' && tags[1] == 0)))
    diag(64);

  char symname[sOPNAMEMAX];
  operator_symname(symname, opername, tags[0], tags[1], count, resulttag);
  symbol *old = findglb(symname);
  if (old == sym)
    return sym;
  // the record under the internal name takes over everything of `sym`
  symbol *fresh = addsym(symname, sym->addr, KIND_FUNCTION, SCOPE_GLOBAL,
                         sym->tag, sym->usage);
  if (!fresh)
    return sym;
  arginfo *empty = (arginfo *)calloc(1, sizeof(arginfo));
  if (!empty)
    diag(103);
  // The lists change owner: `sym` is left with an empty list and null pointers so that deleting it
  // below cannot take them away from the new record.
  fresh->args = sym->args;
  sym->args = empty;
  fresh->statelist = sym->statelist;
  sym->statelist = nullptr;
  fresh->doc = sym->doc;
  sym->doc = nullptr;
  if (sym->usage & USE_NATIVE)
    fresh->library = sym->library;
  else
    fresh->stackneed = sym->stackneed;
  fresh->fileno = sym->fileno;
  fresh->codepos = sym->codepos;
  for (int i = 0; i < sym->referrercount; i++)
    if (sym->referrers[i])
      refer_symbol(fresh, sym->referrers[i]);
  // records that hang from the replaced records (a result array) now belong
  // to the new one, so that none keeps a pointer to a released record
  for (symbol *s = glbtab.next; s; s = s->next)
    if (s->parent == sym || (old && old->kind == KIND_FUNCTION && s->parent == old))
      s->parent = fresh;
  // A record of this name can exist from an earlier declaration. Its usage bits, referrers and,
  // where the new one has none, documentation are merged before it is deleted; error 21 is given
  // if it already had a definition.
  if (old && old->kind == KIND_FUNCTION) {
    if (old->usage & USE_DEFINED) {
      char disp[sDISPLAYMAX];
      diag(21, funcdisplayname(disp, symname));
    }
    fresh->usage |= old->usage;
    for (int i = 0; i < old->referrercount; i++)
      if (old->referrers[i])
        refer_symbol(fresh, old->referrers[i]);
    if (!fresh->doc) {
      fresh->doc = old->doc;
      old->doc = nullptr;
    }
    // whatever `old` referred to now names the new record as its user
    for (symbol *s = glbtab.next; s; s = s->next) {
      if (s == old)
        continue;
      for (int i = 0; i < s->referrercount; i++)
        if (s->referrers[i] == old) {
          // The old entry is taken out before the new one is added, so no referrer list still
          // points to `old` when it is deleted.
          unrefer_slot(s, i);
          refer_symbol(s, fresh);
        }
    }
    delete_symbol(&glbtab, old);
  }
  delete_symbol(&glbtab, sym);
  if (opertok != '~')
    fresh->usage |= USE_RETVALUE;
  return fresh;
}

// ---- lookup ----

symbol *fetchfunc(const char *name, int tag) {
  // Error 21 stands for a name that is already taken, but the results differ: null for something
  // that is no function, the existing record for a native. declfunction gives up in both cases,
  // while declstub goes on with the native's record.
  symbol *sym = findglb(name);
  if (sym) {
    if (sym->kind != KIND_FUNCTION) {
      diag(21, name);
      return nullptr;
    }
    if (sym->usage & USE_NATIVE) {
      diag(21, name);
      return sym;
    }
    if ((sym->usage & USE_PROTOTYPED) && sym->tag != tag)
      diag(25);
    // Until a body has been seen, each declaration moves the address to the current code position
    // and replaces the tag. A function with state implementations keeps its address.
    if (!(sym->usage & USE_DEFINED)) {
      if (!sym->statelist)
        sym->addr = code_idx;
      sym->tag = tag;
    }
    return sym;
  }
  sym = addsym(name, code_idx, KIND_FUNCTION, SCOPE_GLOBAL, tag, 0);
  if (!sym)
    return nullptr;
  sym->args = (arginfo *)calloc(1, sizeof(arginfo));
  if (!sym->args)
    diag(103);
  sym->stackneed = 1;
  return sym;
}

// ---- argument lists ----

// args = "(" [ arg { "," arg } [ "," "..." ] | "..." ] ")"
int readargs(symbol *sym) {
  // The first list read for a function is recorded. Once USE_PROTOTYPED is set, later lists are
  // only compared with it, and each difference gives error 25.
  int prototyped = (sym->usage & USE_PROTOTYPED) != 0;
  int oldcount = prototyped ? countargs(sym->args) : 0;
  int fpublic = (sym->usage & USE_PUBLIC) != 0;
  int argcnt = 0;
  int ident = KIND_VARIABLE;
  int fconst = 0;
  std::vector<int> tags;
  if (!matchtoken(')')) {
    // "&", "const" and tags are collected in `ident`, `fconst` and `tags` until the argument name
    // uses them up; they are reset there for the next argument. Each prefix that must come before
    // the tags checks that none was read yet.
    for (;;) {
      cell val;
      char *str;
      int tok = lex(&val, &str);
      if (tok == '&') {
        if (ident != KIND_VARIABLE || !tags.empty())
          diag(1, "-identifier-", "&");
        ident = KIND_REFERENCE;
        continue;
      }
      if (tok == TK_CONST) {
        if (ident != KIND_VARIABLE || !tags.empty())
          diag(1, "-identifier-", "const");
        fconst = 1;
        continue;
      }
      if (tok == TK_LABEL) {
        if (!tags.empty())
          diag(1, "-identifier-", "-tagname-");
        tags.assign(1, vc_addtag(str));
        continue;
      }
      if (tok == '{') {
        if (!tags.empty())
          diag(1, "-identifier-", "-tagname-");
        tags.clear();
        do {
          int t = lex(&val, &str);
          int id;
          if (t == '_') {
            id = 0;
          } else if (t == TK_IDENTIFIER) {
            id = vc_addtag(str);
          } else {
            // Pushed back so that needtoken reports the wrong token itself.
            lexpush();
            needtoken(TK_IDENTIFIER);
            break;
          }
          if ((int)tags.size() < sTAGS_MAX)
            tags.push_back(id);
          else
            diag(102, "tag list");
        } while (matchtoken(','));
        needtoken('}');
        needtoken(':');
        continue;
      }
      if (tok == TK_IDENTIFIER) {
        if (argcnt >= sMAXARGS)
          diag(45);
        if (str[0] == '@')
          diag(56, str);
        if (tags.empty())
          tags.assign(1, 0);
        char name[sNAMEMAX + 1];
        copyname(name, str);
        arginfo arg;
        memset(&arg, 0, sizeof arg);
        // Owns what the description holds until it is freed or appended,
        // also when a fatal error ends the compilation in between.
        struct argguard {
          arginfo *arg;
          ~argguard() {
            if (arg != nullptr)
              freearg(arg);
          }
        } guard{&arg};
        // Arguments start three cells above the frame base: the first is at 3 cells, the third at
        // 5. The call is needed when comparing too, because it also declares the local symbol that
        // the body uses.
        readarg(name, ident, (cell)((3 + (int64_t)argcnt) * CELLSIZE), tags,
                fpublic, fconst, &arg);
        if (fpublic && arg.hasdefault)
          diag(59);
        if (prototyped) {
          if (argcnt >= oldcount || !argsequal(&arg, &sym->args[argcnt]))
            diag(25);
        } else {
          appendarg(sym, arg);
          guard.arg = nullptr; // the list owns it now
        }
        argcnt++;
        ident = KIND_VARIABLE;
        fconst = 0;
        tags.clear();
        if (matchtoken(','))
          continue;
        break;
      }
      // The ellipsis ends the list. It gets a description but no local symbol, and it is not part
      // of the returned count.
      if (tok == TK_ELLIPSIS) {
        if (ident == KIND_REFERENCE)
          diag(10);
        if (tags.empty())
          tags.assign(1, 0);
        if (prototyped) {
          if (argcnt >= oldcount || sym->args[argcnt].kind != KIND_VARARGS)
            diag(25);
        } else {
          arginfo arg;
          memset(&arg, 0, sizeof arg);
          arg.kind = KIND_VARARGS;
          arg.numtags = (int)tags.size();
          arg.tags = (int *)malloc(sizeof(int) * tags.size());
          if (!arg.tags)
            diag(103);
          memcpy(arg.tags, tags.data(), sizeof(int) * tags.size());
          appendarg(sym, arg);
        }
        break;
      }
      if (tok != 0)
        diag(10);
      lexpush();
      break;
    }
    needtoken(')');
  }
  // A list shorter than the recorded one is accepted if just the ellipsis is left: after "(a, b)"
  // the list "(a)" gives error 25. `oldcount` includes the ellipsis record, `argcnt` does not.
  if (prototyped && argcnt < oldcount &&
      sym->args[argcnt].kind != KIND_VARARGS)
    diag(25);
  // sizeof/tagof defaults must name another argument
  for (arginfo *a = sym->args; a && a->kind != 0; a++) {
    if (!(a->hasdefault & 0xc0) || !a->defvalue.symname)
      continue;
    arginfo *target = nullptr;
    for (arginfo *b = sym->args; b->kind != 0; b++)
      if (strcmp(b->name, a->defvalue.symname) == 0) {
        target = b;
        break;
      }
    if (!target) {
      diag(17, a->defvalue.symname);
      continue;
    }
    // A level must lie below the number of dimensions. For a two-dimensional array "sizeof a[]"
    // has level 1 and passes, "sizeof a[][]" has level 2 and is refused.
    if (a->defvalue.level > 0 && a->defvalue.level >= target->numdim)
      diag(28, a->name);
    if ((a->hasdefault & 0x80) && target->kind != KIND_REFARRAY) {
      if ((a->hasdefault & 0xc0) == 0xc0)
        diag(81, a->name);
      else
        diag(223, a->defvalue.symname);
    }
  }
  sym->usage |= USE_PROTOTYPED;
  errorset(ERRSET_RESET);
  return argcnt;
}

// Names, tags and dimensions must agree in order, not just in number. Of the defaults, symbolic
// ones are compared by name and level, array defaults by their cell counts and others by value.
int argsequal(const arginfo *a, const arginfo *b) {
  if (strcmp(a->name, b->name) != 0 || a->kind != b->kind ||
      a->usage != b->usage || a->numtags != b->numtags)
    return 0;
  for (int i = 0; i < a->numtags; i++)
    if (a->tags[i] != b->tags[i])
      return 0;
  if (a->numdim != b->numdim)
    return 0;
  for (int i = 0; i < a->numdim; i++)
    if (a->dim[i] != b->dim[i] || a->idxtag[i] != b->idxtag[i])
      return 0;
  if (a->hasdefault != b->hasdefault)
    return 0;
  if (a->hasdefault & 1) {
    if (a->defvalue_tag != b->defvalue_tag)
      return 0;
    if (a->hasdefault & 0xc0) {
      if (!a->defvalue.symname || !b->defvalue.symname ||
          strcmp(a->defvalue.symname, b->defvalue.symname) != 0 ||
          a->defvalue.level != b->defvalue.level)
        return 0;
    } else if (a->kind == KIND_REFARRAY) {
      if (a->defvalue.array.size != b->defvalue.array.size ||
          a->defvalue.array.arraysize != b->defvalue.array.arraysize)
        return 0;
    } else if (a->defvalue.val != b->defvalue.val) {
      return 0;
    }
  }
  return 1;
}

// ---- declarations ----

// function = [ tag ":" ] ( name | "operator" op ) args [ states ]
//            ( ";" | statement )
int declfunction(const char *name, int tag, int fpublic, int fstatic,
                 int fstock) {
  prevstmt = 0;
  litidx = 0;
  int filenum = fcurrent;
  char symbolname[sNAMEMAX + 1];
  char opname[4] = "";
  int opertok = 0;
  if (name) {
    copyname(symbolname, name);
  } else {
    if (tag == -1)
      tag = vc_addtag(nullptr);
    cell val;
    char *str;
    int tok = lex(&val, &str);
    if (tok == TK_NATIVE || (tok == TK_PUBLIC && fstock)) {
      diag(42);
      tok = lex(&val, &str);
    }
    if (tok == TK_OPERATOR) {
      opertok = readopname(opname);
      if (!opertok)
        return 1;
      checkoptag(opertok, tag, opname);
      copyname(symbolname, opname);
    } else if (tok != TK_IDENTIFIER) {
      if (freading) {
        char buf[sLINEMAX + 1];
        diag(20, src_tokentext(tok, str, buf, sizeof buf));
        return 0;
      }
      return 1;
    } else {
      copyname(symbolname, str);
    }
  }
  if (tag < 0)
    tag = 0;
  // No symbol has been created up to this point, so the caller can still declare the name as a
  // variable.
  if (!matchtoken('('))
    return 0;
  // Kept for the debug information, because the argument list may run over several lines.
  int line = fline;
  if (symbolname[0] == '@') {
    if (fstock)
      diag(42);
    fpublic = 1;
  }
  symbol *sym = fetchfunc(symbolname, tag);
  if (!sym || (sym->usage & USE_NATIVE))
    return 1;
  if (fpublic)
    sym->usage |= USE_PUBLIC;
  if (fstatic)
    sym->fileno = filenum;
  // The function was used before any declaration and turns out to have a tagged result, which the
  // calls compiled so far could not know. Another pass is requested so that they are compiled with
  // the right tag.
  if ((sym->usage & (USE_READ | USE_PROTOTYPED)) == USE_READ && sym->tag != 0) {
    diag_as_writing(208);
    parseagain = 1;
  }
  int argcnt = readargs(sym);
  if (opertok) {
    sym = renameoperator(opertok, sym, opname, tag);
    if (!sym)
      return 1;
  }
  if (strcmp(sym->name, "main") == 0 || strcmp(sym->name, "entry") == 0) {
    if (argcnt > 0)
      diag(5);
    // Nothing in the source has to call these functions, so they are marked as used here, before
    // the decision to skip unused functions.
    sym->usage |= USE_READ;
  }
  int listid = readstates(sym->name);
  if (opertok && listid != 0) {
    diag(82);
    listid = 0;
  }
  attachstates(sym, listid);
  // A semicolon in place of the body makes this an old-style prototype. The argument locals that
  // readargs declared have no body to serve and are removed.
  if (matchtoken(';')) {
    if (!sc_needsemicolon)
      diag(218);
    delete_symbols(&loctab, 0, 1, 1);
    return 1;
  }
  // Lives until the function returns, so the whole body is parsed as usual even when its code is
  // to be dropped.
  SkipUnused skip(sc_status == 2 && !(sym->usage & USE_READ), false);
  begcseg();
  sym->usage |= USE_DEFINED;
  if (sym->usage & USE_PUBLIC)
    sym->usage |= USE_READ;
  if (fstock)
    sym->usage |= USE_STOCK;
  placestatelabel(sym, listid);
  // a function of file scope is called through its label (see ffcall)
  if (funclabel(sym) >= 0)
    setlabel(sym->calllabel);
  startfunc(sym->name);
  insert_dbgline(line);
  setline(0);
  alignedframe = 0;
  if (sc_alignnext) {
    alignframe(sc_dataalign);
    // The request holds for one function and is used up here.
    sc_alignnext = 0;
    alignedframe = 1;
  }
  declared = 0;
  curfunc = sym;
  // A function already known to return a value starts with that bit set, so its returns are judged
  // by it from the first statement on.
  retstate = (sym->usage & USE_RETVALUE) ? RETSTAT_VALUE : 0;
  // Records with a parent describe deeper dimensions of an argument and get no debug entry of
  // their own.
  for (symbol *s = loctab.next; s; s = s->next)
    if (!s->parent)
      markexpr(sLDECL, s->name, s->addr);
  if (matchtoken('{'))
    lexpush();
  else
    insert_docstring("\1");
  compilestmt(nullptr, 0);
  if (retstate & RETSTAT_VALUE)
    sym->usage |= USE_RETVALUE;
  if (declared != 0 && !alignedframe) {
    modstk((int)(declared * CELLSIZE));
    // Must be cleared before funcreturn, which releases the declared locals itself and would
    // otherwise release the same cells twice. An aligned frame skips this step because its return
    // restores the stack pointer from the frame.
    declared = 0;
  }
  // After a final return or goto, control cannot run off the end of the body. Otherwise the
  // function returns 0, with warning 209 if it returns a value elsewhere.
  if (prevstmt != TK_RETURN && prevstmt != TK_GOTO) {
    ldconst(0, sPRI);
    funcreturn();
    if (sym->usage & USE_RETVALUE) {
      char disp[sDISPLAYMAX];
      diag(209, funcdisplayname(disp, sym->name));
    }
  }
  declared = 0;
  alignedframe = 0;
  endfunc();
  sym->codepos = code_idx;
  sc_attachdocumentation(sym);
  // The literals gathered while compiling the body go into the data segment once the code is
  // closed, and the count of global cells grows with them.
  if (litidx > 0) {
    glb_declared += litidx;
    begdseg();
    dumpliterals();
    litidx = 0;
  }
  // Has to come before the deletion, which removes the symbols it inspects.
  checkunused(&loctab, 0, 1, 1);
  delete_symbols(&loctab, 0, 1, 1);
  curfunc = nullptr;
  return 1;
}

// stub = ( "forward" | "native" ) [ tag ":" ] { "[" constant "]" }
//        ( name | "operator" op ) args [ "=" ( name | constant ) ] ";"
void declstub(int native) {
  prevstmt = 0;
  litidx = 0;
  int tag = vc_addtag(nullptr);
  int dims[sDIMEN_MAX] = {0, 0, 0}, idxtag[sDIMEN_MAX] = {0, 0, 0};
  int numdim = 0;
  while (matchtoken('[')) {
    if (numdim == sDIMEN_MAX) {
      diag(53);
      lexclr(1);
      return;
    }
    constvalue *el;
    dims[numdim] = (int)readdim(&idxtag[numdim], &el);
    // The size of a returned array must be known from the declaration, so an empty pair of
    // brackets is refused here.
    if (dims[numdim] == 0)
      diag(9);
    numdim++;
  }
  cell val;
  char *str;
  int tok = lex(&val, &str);
  if (tok == TK_PUBLIC || tok == TK_STOCK || tok == TK_STATIC) {
    if (native)
      diag(42);
    tok = lex(&val, &str);
  }
  char name[sNAMEMAX + 1];
  char opname[4] = "";
  int opertok = 0;
  if (tok == TK_OPERATOR) {
    opertok = readopname(opname);
    if (!opertok)
      return;
    checkoptag(opertok, tag, opname);
    copyname(name, opname);
  } else if (tok != TK_IDENTIFIER) {
    if (freading) {
      diag(10);
      lexclr(1);
    }
    return;
  } else {
    copyname(name, str);
    if (native && name[0] == '@')
      diag(42);
  }
  if (!needtoken('(')) {
    lexclr(1);
    return;
  }
  symbol *sym = fetchfunc(name, tag);
  if (!sym) {
    lexclr(1);
    return;
  }
  if (native) {
    // The other usage bits are rebuilt from scratch, but USE_PROTOTYPED must survive: readargs
    // relies on it to compare a repeated declaration instead of appending its arguments a second
    // time.
    sym->usage = (unsigned char)(USE_NATIVE | USE_RETVALUE | USE_DEFINED |
                                 (sym->usage & USE_PROTOTYPED));
    sym->library = curlibrary;
  }
  readargs(sym);
  if (opertok) {
    sym = renameoperator(opertok, sym, opname, tag);
    if (!sym)
      return;
  }
  sc_attachdocumentation(sym);
  int listid = readstates(sym->name);
  if (listid != 0) {
    if (native || opertok)
      diag(82);
    else
      diag(231);
  }
  if (native) {
    // A native operator needs a "=" part, since its internal name is built from tag numbers. The
    // token is pushed back for the common code below.
    if (opertok) {
      needtoken('=');
      lexpush();
    }
    if (matchtoken('=')) {
      tok = lex(&val, &str);
      // A name after "=" becomes an alias for the native; anything else is read as a constant that
      // gives its address.
      if (tok == TK_IDENTIFIER) {
        insert_alias(sym->name, str);
      } else {
        lexpush();
        cell addr = 0;
        vconstexpr(&addr, nullptr, nullptr);
        sym->addr = addr;
      }
    }
  }
  needtoken(TK_STMTEND);
  // An array result is described by an array record of the same name that hangs from the function.
  // It is made once, so a repeated declaration finds the existing one.
  if (numdim > 0 && !finddepend(sym)) {
    symbol *sub = addvariable(sym->name, 0, KIND_ARRAY, SCOPE_GLOBAL, tag,
                              dims, numdim, idxtag);
    if (sub)
      sub->parent = sym;
  }
  // Defaults were already copied into the argument descriptions, so neither the literal queue nor
  // the argument locals are needed any longer.
  litidx = 0;
  delete_symbols(&loctab, 0, 1, 1);
}

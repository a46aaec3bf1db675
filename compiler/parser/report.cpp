// The documentation report: attaching the documentation comments collected
// by the lexer to the symbols declared after them, and writing the XML
// report over the global symbol table after the first pass.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "compiler.h"

// Turns documentation strings collected by the lexer into an XML report. While parsing,
// sc_attachdocumentation moves the strings at the head of the pending list into a symbol's doc, or
// into sc_documentation when no symbol is given. Later writereport walks the global symbol table,
// one section after another, and gathers everything in one string that is written at the end.
// Names are escaped on the way, but documentation is copied as it stands so that its own markup
// survives. Writing the functions removes parameter descriptions from their doc, so the table is
// not left unchanged.
VC_VAR char *sc_documentation = nullptr;

namespace {

// A pending documentation string whose first byte is 1 separates the
// documentation of one declaration from the next.
bool isseparator(const char *s) { return s != nullptr && s[0] == '\1'; }

// Appends formatted text (bounded; the result may be longer than any
// fixed buffer).
void appendf(std::string &out, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
void appendf(std::string &out, const char *format, ...) {
  char buf[512];
  // The first pass formats into the stack buffer and also measures: vsnprintf returns the full
  // length even when the text was cut.
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  if (n < 0) return;
  // The length leaves out the terminator, so 511 characters still fit in buf while 512 need the
  // second pass.
  if ((size_t)n < sizeof buf) {
    out.append(buf, (size_t)n);
    return;
  }
  std::vector<char> big((size_t)n + 1);
  // The first vsnprintf used up the argument list, so it has to be started again before the
  // arguments can be read a second time.
  va_start(ap, format);
  vsnprintf(big.data(), big.size(), format, ap);
  va_end(ap);
  out.append(big.data(), (size_t)n);
}

// Text escaped for an attribute value or element content: "&", "<", ">"
// and the quotation mark.
std::string attr(const char *text) {
  std::string out;
  // A null text gives an empty string. The apostrophe is left as it is, so the result belongs in
  // attributes delimited by double quotes, as they are throughout the report.
  for (const char *p = text; p != nullptr && *p != '\0'; p++) {
    switch (*p) {
    case '&': out += "&amp;"; break;
    case '<': out += "&lt;"; break;
    case '>': out += "&gt;"; break;
    case '"': out += "&quot;"; break;
    default: out += *p; break;
    }
  }
  return out;
}

std::string displayname(const char *name) {
  char buf[sDISPLAYMAX + 1];
  // Presetting the first byte and forcing the last one to zero keeps the conversion to a string
  // inside buf, whatever length of name was put there.
  buf[0] = '\0';
  funcdisplayname(buf, name);
  buf[sDISPLAYMAX] = '\0';
  return buf;
}

// The name of a tag number, or null when the tag-name list has none.
const char *tagname(int tag) {
  // The top bit is masked off and the list searched first without it, then with it, because an
  // entry may be stored either way. Both 5 and 0x80000005 look for 5 and then for 0x80000005.
  // Going through uint32_t keeps a negative tag from being sign-extended in a wider cell.
  ucell base = (ucell)((uint32_t)tag & 0x7fffffffu);
  constvalue *ptr = constval_with_value(&tagname_tab, (cell)base);
  if (ptr == nullptr)
    ptr = constval_with_value(&tagname_tab,
                              (cell)(base | (ucell)0x80000000u));
  return ptr != nullptr ? ptr->name : nullptr;
}

void tagelement(std::string &out, int tag) {
  if (tag == 0) return;
  const char *name = tagname(tag);
  if (name == nullptr) return;
  appendf(out, "\t\t\t<tagname value=\"%s\"/>\n", attr(name).c_str());
}

void referrerlines(std::string &out, const symbol *sym) {
  for (int i = 0; i < sym->referrercount; i++) {
    const symbol *by = sym->referrers[i];
    if (by == nullptr) continue;
    appendf(out, "\t\t\t<referrer name=\"%s\"/>\n",
            attr(displayname(by->name).c_str()).c_str());
  }
}

void doctext(std::string &out, const char *doc) {
  // The text is appended unescaped, since it may hold XML elements of its own, such as those
  // findxmltag searches for.
  if (doc == nullptr || *doc == '\0') return;
  out += "\t\t\t";
  out += doc;
  out += "\n";
}

// Referrers, documentation and end of an enumeration, constant or variable.
void commontail(std::string &out, const symbol *sym) {
  referrerlines(out, sym);
  doctext(out, sym->doc);
  out += "\t\t</member>\n";
}

// Whether `word` follows at p, ended by a blank or one of `enders`.
const char *matchword(const char *p, const char *word, const char *enders) {
  size_t len = strlen(word);
  if (len == 0 || strncmp(p, word, len) != 0) return nullptr;
  char c = p[len];
  // This test must precede strchr, which would find the terminator of enders and accept a word cut
  // off by the end of the text. On success the result points at the ending character, not past it,
  // so that callers can still examine it.
  if (c == '\0') return nullptr;
  if (!src_isblank(c) && strchr(enders, c) == nullptr) return nullptr;
  return p + len;
}

void writeenumerations(std::string &out, symbol *root) {
  out += "\n\t\t<!-- enumerations -->\n";
  for (symbol *sym = root->next; sym != nullptr; sym = sym->next) {
    if (sym->parent != nullptr || sym->kind != KIND_CONSTEXPR) continue;
    // Comparing against the whole mask demands both bits; an enumeration root without USE_READ is
    // left out here, and writeconstants skips it as well.
    if ((sym->usage & (USE_ENUMROOT | USE_READ)) != (USE_ENUMROOT | USE_READ))
      continue;
    appendf(out, "\t\t<member name=\"T:%s\" value=\"%ld\">\n",
            attr(sym->name).c_str(), (long)sym->addr);
    tagelement(out, sym->tag);
    if (sym->members != nullptr) {
      for (constvalue *f = sym->members->next; f != nullptr; f = f->next) {
        appendf(out, "\t\t\t<member name=\"C:%s\" value=\"%ld\">\n",
                attr(f->name).c_str(), (long)f->value);
        // the field's own record (a child of the root)
        symbol *field = findconst(f->name);
        // The lookup goes by name alone, so the parent check makes sure the record is this
        // enumeration's field before its index tag and size are printed.
        if (field != nullptr && field->parent == sym) {
          const char *idx = field->indextag != 0 ? tagname(field->indextag)
                                                 : nullptr;
          if (idx != nullptr)
            appendf(out, "\t\t\t\t<tagname value=\"%s\"/>\n",
                    attr(idx).c_str());
          if (field->length != 1)
            appendf(out, "\t\t\t\t<size value=\"%ld\"/>\n",
                    (long)field->length);
        }
        out += "\t\t\t</member>\n";
      }
    }
    commontail(out, sym);
  }
}

void writeconstants(std::string &out, symbol *root) {
  out += "\n\t\t<!-- constants -->\n";
  for (symbol *sym = root->next; sym != nullptr; sym = sym->next) {
    if (sym->parent != nullptr || sym->kind != KIND_CONSTEXPR) continue;
    // Enumeration roots and fields are constants too, but they belong to the enumerations section
    // and would otherwise be listed twice.
    if ((sym->usage & USE_READ) == 0 ||
        (sym->usage & (USE_ENUMROOT | USE_ENUMFIELD)) != 0)
      continue;
    appendf(out, "\t\t<member name=\"C:%s\" value=\"%ld\">\n",
            attr(sym->name).c_str(), (long)sym->addr);
    tagelement(out, sym->tag);
    commontail(out, sym);
  }
}

void writevariables(std::string &out, symbol *root) {
  out += "\n\t\t<!-- variables -->\n";
  for (symbol *sym = root->next; sym != nullptr; sym = sym->next) {
    // Unlike constants, variables are not tested for USE_READ, so unused ones are reported as
    // well.
    if (sym->parent != nullptr ||
        (sym->kind != KIND_VARIABLE && sym->kind != KIND_ARRAY))
      continue;
    appendf(out, "\t\t<member name=\"F:%s\">\n", attr(sym->name).c_str());
    tagelement(out, sym->tag);
    if ((sym->usage & USE_PUBLIC) != 0)
      out += "\t\t\t<attribute name=\"public\"/>\n";
    commontail(out, sym);
  }
}

// The automaton of a function's first implementation that is not the
// fallback; null when it has none (only fallbacks).
const char *automatonname(const symbol *func) {
  for (constvalue *impl = func->statelist->next; impl != nullptr;
       impl = impl->next) {
    if (impl->index == -1) continue;
    constvalue *fsa = automaton_findid(state_getfsa(impl->index));
    // The search ends at the first implementation that is not a fallback, even if its automaton
    // cannot be found; later ones are not tried.
    if (fsa == nullptr) return nullptr;
    return fsa->name[0] != '\0' ? fsa->name : "(anonymous)";
  }
  return nullptr;
}

void writeparam(std::string &out, const arginfo *arg, symbol *func) {
  bool varargs = arg->kind == KIND_VARARGS;
  appendf(out, "\t\t\t<param name=\"%s\">\n",
          varargs ? "..." : attr(arg->name).c_str());
  int numtags = arg->tags != nullptr ? arg->numtags : 0;
  // Without a nonzero tag, a choice of tags or passing by reference there is nothing to tell, and
  // the element is omitted. An array with tags A and B and dimensions 0 and 4 gives {A,B} [][4].
  if (numtags > 1 || (numtags == 1 && arg->tags[0] != 0) ||
      arg->kind == KIND_REFERENCE || arg->kind == KIND_REFARRAY) {
    out += "\t\t\t\t<paraminfo>";
    if (numtags > 1) {
      out += " {";
      for (int t = 0; t < numtags; t++) {
        if (t > 0) out += ",";
        const char *name = tagname(arg->tags[t]);
        // A tag without a name still takes its place between the commas, as an empty entry.
        out += attr(name != nullptr ? name : "");
      }
      out += "}";
    } else if (numtags == 1 && arg->tags[0] != 0) {
      const char *name = tagname(arg->tags[0]);
      out += attr(name != nullptr ? name : "");
    }
    if (arg->kind == KIND_REFERENCE) {
      out += " &amp;";
    } else if (arg->kind == KIND_REFARRAY) {
      out += " ";
      for (int d = 0; d < arg->numdim && d < sDIMEN_MAX; d++) {
        if (arg->dim[d] != 0)
          appendf(out, "[%d]", arg->dim[d]);
        else
          out += "[]";
      }
    }
    out += " </paraminfo>\n";
  }
  if (func->doc != nullptr && !varargs) {
    const char *start, *content;
    int length, contentlength;
    // The pointers returned lie inside func->doc, so the removal below edits the symbol's own text
    // in place. It needs memmove because the ranges overlap, and the extra byte carries the
    // terminator along.
    if (findxmltag(func->doc, "param", "name", arg->name, &start, &length,
                   &content, &contentlength)) {
      // The content is not terminated where it ends, hence the explicit length.
      appendf(out, "\t\t\t\t%.*s\n", contentlength, content);
      // the element is used up: take it out of the documentation
      memmove((char *)start, start + length, strlen(start + length) + 1);
    }
  }
  out += "\t\t\t</param>\n";
}

void writefunctions(std::string &out, symbol *root) {
  out += "\n\t\t<!-- functions -->\n";
  // the symbols that each function uses, in table order
  std::unordered_map<const symbol *, std::vector<const symbol *>> uses;
  // Referrers are stored with the symbol that is used; this turns the relation round. If f uses g,
  // then g lists f as referrer and uses[f] receives g. References of a symbol to itself are
  // dropped here, though referrerlines still prints them.
  for (symbol *sym = root->next; sym != nullptr; sym = sym->next)
    for (int i = 0; i < sym->referrercount; i++)
      if (sym->referrers[i] != nullptr && sym->referrers[i] != sym)
        uses[sym->referrers[i]].push_back(sym);
  for (symbol *sym = root->next; sym != nullptr; sym = sym->next) {
    if (sym->parent != nullptr || sym->kind != KIND_FUNCTION) continue;
    // Only natives need USE_READ to be listed; other functions appear even when nothing uses them.
    if ((sym->usage & (USE_NATIVE | USE_READ)) == USE_NATIVE) continue;
    std::string n = attr(displayname(sym->name).c_str());
    appendf(out, "\t\t<member name=\"M:%s\" syntax=\"%s(", n.c_str(),
            n.c_str());
    const arginfo *args = sym->args;
    for (int i = 0; args != nullptr && args[i].kind != 0; i++) {
      if (i > 0) out += ", ";
      switch (args[i].kind) {
      case KIND_REFERENCE:
        out += "&amp;";
        out += attr(args[i].name);
        break;
      case KIND_REFARRAY:
        out += attr(args[i].name);
        // The syntax line shows just the number of dimensions; their sizes go into the parameter's
        // own element.
        for (int d = 0; d < args[i].numdim && d < sDIMEN_MAX; d++)
          out += "[]";
        break;
      case KIND_VARARGS:
        out += "...";
        break;
      default:
        out += attr(args[i].name);
        break;
      }
    }
    out += ")\">\n";
    tagelement(out, sym->tag);
    if ((sym->usage & USE_NATIVE) != 0)
      out += "\t\t\t<attribute name=\"native\"/>\n";
    if ((sym->usage & USE_PUBLIC) != 0)
      out += "\t\t\t<attribute name=\"public\"/>\n";
    if (strcmp(sym->name, "main") == 0 || strcmp(sym->name, "entry") == 0)
      out += "\t\t\t<attribute name=\"entry\"/>\n";
    if ((sym->usage & USE_NATIVE) == 0)
      appendf(out, "\t\t\t<stacksize value=\"%ld\"/>\n", (long)sym->stackneed);
    if (sym->statelist != nullptr) {
      const char *fsa = automatonname(sym);
      if (fsa != nullptr)
        appendf(out, "\t\t\t<automaton name=\"%s\"/>\n", attr(fsa).c_str());
    }
    referrerlines(out, sym);
    auto dep = uses.find(sym);
    if (dep != uses.end())
      for (const symbol *used : dep->second)
        appendf(out, "\t\t\t<dependency name=\"%s\"/>\n",
                attr(displayname(used->name).c_str()).c_str());
    for (int i = 0; args != nullptr && args[i].kind != 0; i++)
      writeparam(out, &args[i], sym);
    // This has to come after the parameters: writeparam has by then taken their elements out of
    // sym->doc, which would otherwise be printed a second time.
    doctext(out, sym->doc);
    out += "\t\t</member>\n";
  }
}

} // namespace

VC_API char *xmlescape(char *dest, const char *text, size_t size) {
  // The size counts the terminator. With size 0 there is no room even for that, so dest is
  // returned untouched.
  if (dest == nullptr || size == 0) return dest;
  size_t at = 0;
  for (const char *p = text; p != nullptr && *p != '\0'; p++) {
    const char *rep = nullptr;
    switch (*p) {
    case '&': rep = "&amp;"; break;
    case '<': rep = "&lt;"; break;
    case '>': rep = "&gt;"; break;
    default: break;
    }
    size_t len = rep != nullptr ? strlen(rep) : 1;
    // With size 6, "a&b" gives just "a": the ampersand's replacement takes 5 bytes, and 1 + 5
    // leaves none for the terminator. Size 7 admits it, and then stops before the "b".
    if (at + len >= size) break; // whole characters only
    if (rep != nullptr)
      memcpy(dest + at, rep, len);
    else
      dest[at] = *p;
    at += len;
  }
  dest[at] = '\0';
  return dest;
}

VC_API int findxmltag(const char *text, const char *tag, const char *attribute,
                      const char *value, const char **start, int *length,
                      const char **content, int *contentlength) {
  if (text == nullptr || tag == nullptr || attribute == nullptr ||
      value == nullptr)
    return 0;
  // A mismatch at any step moves on to the next "<". The attribute has to be the first one after
  // the tag name, and the output parameters are set only when 1 is returned.
  for (const char *lt = strchr(text, '<'); lt != nullptr;
       lt = strchr(lt + 1, '<')) {
    const char *p = src_skipblanks(lt + 1);
    if ((p = matchword(p, tag, ">")) == nullptr) continue;
    p = src_skipblanks(p);
    if ((p = matchword(p, attribute, "=")) == nullptr) continue;
    p = src_skipblanks(p);
    // matchword also accepts a blank after the attribute name, so the equals sign still has to be
    // checked here.
    if (*p != '=') continue;
    p = src_skipblanks(p + 1);
    // Quotes are optional. The value must match as a whole word: looking for "a" does not find
    // "ab".
    if (*p == '"' || *p == '\'') p++;
    if ((p = matchword(p, value, "\"'>")) == nullptr) continue;
    // the element: its content runs from after the next ">" to its
    // closing tag
    const char *gt = strchr(p, '>');
    // With no ">" in the rest of the text, no later element could be complete either, so the
    // search ends altogether.
    if (gt == nullptr) return 0;
    const char *body = src_skipblanks(gt + 1);
    // Other elements inside the content are passed over; the first closing tag of the same name
    // ends it. A 16-character opening tag, the content abc and an 8-character closing tag give
    // length 27 and contentlength 3.
    for (const char *c = strchr(body, '<'); c != nullptr;
         c = strchr(c + 1, '<')) {
      const char *q = src_skipblanks(c + 1);
      if (*q != '/') continue;
      q = src_skipblanks(q + 1);
      if ((q = matchword(q, tag, ">")) == nullptr) continue;
      const char *close = strchr(q, '>');
      if (close == nullptr) return 0;
      *start = lt;
      *length = (int)(close + 1 - lt);
      *content = body;
      *contentlength = (int)(c - body);
      return 1;
    }
    return 0; // no closing tag: not an element that can be used
  }
  return 0;
}

VC_API void sc_attachdocumentation(symbol *sym) {
  // Outside a report run in this status and pass the pending strings are discarded, so they cannot
  // pile up or reach a later symbol.
  if (!(sc_makereport && sc_status == 1 && passnum == 0)) {
    delete_docstringtable();
    return;
  }
  int count = 0;
  // Only strings before the first separator belong to this declaration; those behind it stay
  // pending for the next.
  for (const char *s; (s = get_docstring(count)) != nullptr && !isseparator(s);)
    count++;
  if (count == 0) {
    // A separator at the head means this declaration has no documentation. It is removed, or it
    // would hide the strings behind it from the next call.
    if (isseparator(get_docstring(0))) delete_docstring(0);
    return;
  }
  char **target = sym != nullptr ? &sym->doc : &sc_documentation;
  char *doc;
  try {
    std::string text;
    // Earlier text is kept and new text joined to it by an empty p element. Old text "A" with
    // pending "b" and "c" becomes "A", that element, then " b c".
    if (*target != nullptr && **target != '\0') {
      text = *target;
      text += "<p/>";
    }
    for (int i = 0; i < count; i++) {
      if (!text.empty()) text += " ";
      text += get_docstring(i);
    }
    doc = duplicatestring(text.c_str());
  } catch (const std::bad_alloc &) {
    return; // pending list and old text unchanged
  }
  // Nothing has been deleted up to here, so a failed copy leaves the pending list and the old text
  // as they were.
  if (doc == nullptr) return;
  // Index 0 is right for every round, because each deletion brings the next string to the head.
  // The separator that follows goes too.
  for (int i = 0; i < count; i++) delete_docstring(0);
  if (isseparator(get_docstring(0))) delete_docstring(0);
  free(*target);
  *target = doc;
}

static void writereport_text(symbol *root, void *file, const char *sourcename);

VC_API void writereport(symbol *root, void *file, const char *sourcename) {
  if (file == nullptr || root == nullptr) return;
  if (sourcename == nullptr) sourcename = "";
  // Building the strings may throw, and the exception must not leave this function; it becomes
  // diagnostic 103. As the text is written only once complete, running out of memory while
  // building it leaves no partial report.
  try {
    writereport_text(root, file, sourcename);
  } catch (const std::bad_alloc &) {
    diag(103);
  }
}

static void writereport_text(symbol *root, void *file, const char *sourcename) {
  std::string out;
  // The documentation is the sources' bytes: UTF-8 when they were decoded
  // as UTF-8, else a single-byte code page.
  out += cp_reportutf8() ? "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                         : "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n";
  out += "<?xml-stylesheet href=\"veskdoc.xsl\" type=\"text/xsl\"?>\n";
  appendf(out, "<doc source=\"%s\">\n", attr(sourcename).c_str());
  // The assembly name is the source name after its last slash: "src/a.p" gives "a.p".
  const char *base = strrchr(sourcename, '/');
  base = base != nullptr ? base + 1 : sourcename;
  appendf(out, "\t<assembly>\n\t\t<name>%s</name>\n\t</assembly>\n",
          attr(base).c_str());
  if (sc_documentation != nullptr) {
    out += "\n\t<!-- general -->\n\t<general>\n\t\t";
    out += sc_documentation;
    out += "\n\t</general>\n\n";
  }
  out += "\t<members>\n";
  writeenumerations(out, root);
  writeconstants(out, root);
  writevariables(out, root);
  writefunctions(out, root);
  out += "\n\t</members>\n</doc>\n";
  vc_writesrc(file, out.c_str());
}

VC_API void delete_documentation(void) {
  free(sc_documentation);
  // Clearing the pointer makes a repeated call harmless and lets sc_attachdocumentation start
  // afresh instead of appending to freed text.
  sc_documentation = nullptr;
}

// The debug block: converts the debug strings recorded in the writing pass
// (files, lines, symbols) and the tag, automaton and state lists into the
// binary block that follows the data of the object file.
//
// Every count in the block header is 16-bit, so each list holds at most
// IXO_DEBUG_LIST_MAX records; what does not fit is left out, the count says
// exactly how many records follow, and warning 233 tells the user once.
//
// The lists go straight to the object file through a small buffer, one
// after the other, behind a header that is written again once the counts
// and the size are known: the block is never held in memory beside the
// debug strings.
#include "compiler.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

// Writes the bytes of the block to the object file, buffered.
struct blockwriter {
  void *fout;
  bool ok = true;     // every write succeeded
  size_t total = 0;   // bytes of the block so far
  size_t used = 0;    // bytes in buf
  unsigned char buf[8192];

  explicit blockwriter(void *file) : fout(file) {}
  void flush() {
    if (used > 0)
      ok = vc_writebin(fout, buf, (int)used) != 0 && ok;
    used = 0;
  }
  void put(const void *data, size_t n) {
    const unsigned char *p = (const unsigned char *)data;
    total += n;
    while (n > 0) {
      if (used == sizeof buf)
        flush();
      size_t k = sizeof buf - used < n ? sizeof buf - used : n;
      memcpy(buf + used, p, k);
      used += k;
      p += k;
      n -= k;
    }
  }
};

// One record list of the block: where its bytes go and its record count.
struct dbglist {
  blockwriter &out;
  long count = 0;
  bool full = false; // records were left out

  explicit dbglist(blockwriter &w) : out(w) {}
};

// Starts a record: false (and the list marked full) when it has no room.
bool room(dbglist &l) {
  if (l.count >= IXO_DEBUG_LIST_MAX) {
    l.full = true;
    return false;
  }
  l.count++;
  return true;
}

// Appends the `n` low bytes of `v`, little-endian.
void putbytes(dbglist &l, uint64_t v, int n) {
  blockwriter &w = l.out;
  if (sizeof w.buf - w.used < 8)
    w.flush();
  for (int i = 0; i < n; i++)
    w.buf[w.used++] = (unsigned char)(v >> (8 * i));
  w.total += (size_t)n;
}
void put8(dbglist &l, unsigned v) { putbytes(l, v, 1); }
void put16(dbglist &l, unsigned v) { putbytes(l, v, 2); }
void put32(dbglist &l, uint32_t v) { putbytes(l, v, 4); }
void putcell(dbglist &l, ucell v) { putbytes(l, (uint64_t)v, CELLSIZE); }
void putname(dbglist &l, const char *s) { l.out.put(s, strlen(s) + 1); }

const char *skipblanks(const char *s) {
  while (*s == ' ' || *s == '\t')
    s++;
  return s;
}

// The files list: of several files recorded at one code address only the
// last is kept, so a file record is held back until the next one shows
// another address (or the records end).
struct filerecords {
  dbglist &files;
  bool pending = false;
  ucell pendaddr = 0, prevaddr = 0;
  std::string pendname;

  explicit filerecords(dbglist &list) : files(list) {}
  void flush() {
    if (pending && room(files)) {
      putcell(files, pendaddr);
      putname(files, pendname.c_str());
    }
  }
  void add(const char *str) {
    const char *s;
    ucell addr = hex2cell(str + 2, &s);
    if (addr != prevaddr) {
      flush();
      prevaddr = addr;
    }
    pending = true;
    pendaddr = addr;
    pendname = skipblanks(s);
  }
};

void addsymbol(dbglist &symbols, const char *str) {
  const char *s;
  ucell addr = hex2cell(str + 2, &s);
  ucell tag = hex2cell(s, &s);
  if (*s == ':')
    s++;
  s = skipblanks(s);
  std::string name;
  while (*s != '\0' && *s != ' ' && *s != '\t')
    name.push_back(*s++);
  ucell codestart = hex2cell(s, &s);
  ucell codeend = hex2cell(s, &s);
  ucell kind = hex2cell(s, &s);
  ucell scope = hex2cell(s, &s);
  std::vector<std::pair<ucell, ucell>> dims;
  s = skipblanks(s);
  if (*s == '[') {
    s++;
    for (;;) {
      s = skipblanks(s);
      if (*s == ']' || *s == '\0')
        break;
      const char *start = s;
      ucell idxtag = hex2cell(s, &s);
      if (*s != ':' || s == start)
        break; // not a "tag:length" pair: the list ends
      ucell length = hex2cell(s + 1, &s);
      dims.emplace_back(idxtag, length);
    }
  }
  if (!room(symbols))
    return;
  putcell(symbols, addr);
  put16(symbols, (unsigned)tag);
  putcell(symbols, codestart);
  putcell(symbols, codeend);
  put8(symbols, (unsigned)kind);
  put8(symbols, (unsigned)scope);
  put16(symbols, (unsigned)dims.size());
  putname(symbols, name.c_str());
  for (const auto &d : dims) {
    put16(symbols, (unsigned)d.first);
    putcell(symbols, d.second);
  }
}

} // namespace

VC_API int append_dbginfo(void *fout) {
  long start = vc_lengthbin(fout);
  if (start < 0) {
    delete_dbgstringtable();
    return 0;
  }
  blockwriter out(fout);
  unsigned char header[IXO_DEBUG_HEADER_SIZE] = {0};
  out.put(header, sizeof header); // written again below
  dbglist files(out), lines(out), symbols(out), tags(out), automatons(out), states(out);
  filerecords filerecs(files);
  // Each list takes its records in one walk over them; a record's text is
  // made only for the list it belongs to, and a line record is taken from
  // its numbers.
  for (int i = 0, kind; (kind = get_dbgkind(i)) != 0; i++) {
    if (kind != 'F')
      continue;
    const char *str = get_dbgstring(i);
    if (str[1] == ':')
      filerecs.add(str);
  }
  filerecs.flush();
  for (int i = 0, kind; (kind = get_dbgkind(i)) != 0; i++) {
    uint32_t offset, line;
    if (kind == 'L' && get_dbgline(i, &offset, &line) && room(lines)) {
      putcell(lines, (ucell)offset);
      put32(lines, line);
    }
  }
  for (int i = 0, kind; (kind = get_dbgkind(i)) != 0; i++) {
    dbgsymbolinfo info;
    if (kind != 'S' || !get_dbgsymbol(i, &info))
      continue;
    if (info.namelength == 0 || memchr(info.name, ' ', info.namelength) != nullptr ||
        memchr(info.name, '\t', info.namelength) != nullptr) {
      // a name that the text does not hold as one word: as the text reads
      addsymbol(symbols, get_dbgstring(i));
      continue;
    }
    if (!room(symbols))
      continue;
    putcell(symbols, info.addr);
    put16(symbols, info.tag);
    putcell(symbols, info.start);
    putcell(symbols, info.end);
    put8(symbols, info.kind);
    put8(symbols, info.scope);
    put16(symbols, (unsigned)info.dims);
    symbols.out.put(info.name, info.namelength);
    put8(symbols, 0);
    for (int d = 0; d < info.dims; d++) {
      put16(symbols, info.idxtag[d]);
      putcell(symbols, info.length[d]);
    }
  }
  for (constvalue *c = tagname_tab.next; c != nullptr; c = c->next)
    if (room(tags)) {
      put16(tags, (unsigned)((ucell)c->value & 0xFFFF));
      putname(tags, c->name);
    }
  for (constvalue *c = sc_automaton_tab.next; c != nullptr; c = c->next)
    if (room(automatons)) {
      put16(automatons, (unsigned)(unsigned short)c->index);
      putcell(automatons, (ucell)c->value);
      putname(automatons, c->name);
    }
  for (constvalue *c = sc_state_tab.next; c != nullptr; c = c->next)
    if (room(states)) {
      put16(states, (unsigned)((ucell)c->value & 0xFFFF));
      put16(states, (unsigned)(unsigned short)c->index);
      putname(states, c->name);
    }
  delete_dbgstringtable();
  out.flush();

  dbglist *order[] = {&files, &lines, &symbols, &tags, &automatons, &states};
  bool cut = false;
  for (dbglist *l : order)
    cut = cut || l->full;
  if (cut)
    diag(233, IXO_DEBUG_LIST_MAX);

  ixo_put_u32(header + IXO_D_SIZE, (uint32_t)out.total);
  ixo_put_u16(header + IXO_D_MAGIC, IXO_DEBUG_MAGIC);
  header[IXO_D_FILEVER] = IXO_FILE_VERSION;
  header[IXO_D_MACHINEVER] = IXO_MACHINE_VERSION;
  ixo_put_u16(header + IXO_D_FLAGS, 0);
  const int fields[] = {IXO_D_FILES, IXO_D_LINES, IXO_D_SYMBOLS, IXO_D_TAGS, IXO_D_AUTOMATONS, IXO_D_STATES};
  for (int i = 0; i < 6; i++)
    ixo_put_u16(header + fields[i], (uint32_t)order[i]->count);
  vc_resetbin(fout, start);
  bool ok = vc_writebin(fout, header, IXO_DEBUG_HEADER_SIZE) != 0 && out.ok;
  return ok ? 1 : 0;
}

// The debug block: converts the debug strings recorded in the writing pass
// (files, lines, symbols) and the tag, automaton and state lists into the
// binary block that follows the data of the object file.
//
// Every count in the block header is 16-bit, so each list holds at most
// IXO_DEBUG_LIST_MAX records; what does not fit is left out, the count says
// exactly how many records follow, and warning 233 tells the user once.
#include "compiler.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

// One record list of the block: its bytes and its record count.
struct dbglist {
  std::vector<unsigned char> bytes;
  long count = 0;
  bool full = false; // records were left out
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

void put8(dbglist &l, unsigned v) { l.bytes.push_back((unsigned char)v); }
void put16(dbglist &l, unsigned v) {
  l.bytes.push_back((unsigned char)v);
  l.bytes.push_back((unsigned char)(v >> 8));
}
void put32(dbglist &l, uint32_t v) {
  for (int i = 0; i < 4; i++)
    l.bytes.push_back((unsigned char)(v >> (8 * i)));
}
void putcell(dbglist &l, ucell v) {
  for (int i = 0; i < CELLSIZE; i++)
    l.bytes.push_back((unsigned char)(v >> (8 * i)));
}
void putname(dbglist &l, const char *s) {
  l.bytes.insert(l.bytes.end(), s, s + strlen(s) + 1);
}

const char *skipblanks(const char *s) {
  while (*s == ' ' || *s == '\t')
    s++;
  return s;
}

// The files list: of several files recorded at one code address only the
// last is kept.
void addfiles(dbglist &files) {
  bool pending = false;
  ucell pendaddr = 0, prevaddr = 0;
  std::string pendname;
  for (int i = 0;; i++) {
    const char *str = get_dbgstring(i);
    if (str == nullptr)
      break;
    if (str[0] != 'F' || str[1] != ':')
      continue;
    const char *s;
    ucell addr = hex2cell(str + 2, &s);
    if (addr != prevaddr) {
      if (pending && room(files)) {
        putcell(files, pendaddr);
        putname(files, pendname.c_str());
      }
      prevaddr = addr;
    }
    pending = true;
    pendaddr = addr;
    pendname = skipblanks(s);
  }
  if (pending && room(files)) {
    putcell(files, pendaddr);
    putname(files, pendname.c_str());
  }
}

void addline(dbglist &lines, const char *str) {
  const char *s;
  ucell addr = hex2cell(str + 2, &s);
  ucell line = hex2cell(s, nullptr);
  if (!room(lines))
    return;
  putcell(lines, addr);
  put32(lines, (uint32_t)line);
}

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
  dbglist files, lines, symbols, tags, automatons, states;
  addfiles(files);
  for (int i = 0;; i++) {
    const char *str = get_dbgstring(i);
    if (str == nullptr)
      break;
    if (str[0] == 'L' && str[1] == ':')
      addline(lines, str);
    else if (str[0] == 'S' && str[1] == ':')
      addsymbol(symbols, str);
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

  dbglist *order[] = {&files, &lines, &symbols, &tags, &automatons, &states};
  size_t total = IXO_DEBUG_HEADER_SIZE;
  bool cut = false;
  for (dbglist *l : order) {
    total += l->bytes.size();
    cut = cut || l->full;
  }
  if (cut)
    diag(233, IXO_DEBUG_LIST_MAX);

  unsigned char header[IXO_DEBUG_HEADER_SIZE] = {0};
  ixo_put_u32(header + IXO_D_SIZE, (uint32_t)total);
  ixo_put_u16(header + IXO_D_MAGIC, IXO_DEBUG_MAGIC);
  header[IXO_D_FILEVER] = IXO_FILE_VERSION;
  header[IXO_D_AMXVER] = IXO_MACHINE_VERSION;
  ixo_put_u16(header + IXO_D_FLAGS, 0);
  const int fields[] = {IXO_D_FILES, IXO_D_LINES, IXO_D_SYMBOLS, IXO_D_TAGS, IXO_D_AUTOMATONS, IXO_D_STATES};
  for (int i = 0; i < 6; i++)
    ixo_put_u16(header + fields[i], (uint32_t)order[i]->count);

  bool ok = vc_writebin(fout, header, IXO_DEBUG_HEADER_SIZE) != 0;
  for (dbglist *l : order)
    if (!l->bytes.empty())
      ok = vc_writebin(fout, l->bytes.data(), (int)l->bytes.size()) != 0 && ok;
  return ok ? 1 : 0;
}

// The staging buffer. With staging off, text passes through line by line
// to the assembler memory file. With staging on it is collected as a
// sequence of NUL-terminated strings (one output line or the start of one)
// interleaved with single-byte marks, so that the parser can withdraw it
// (stgget/stgdel), reorder marked blocks and finally release it (stgout),
// which runs the peephole optimizer over each run of released strings.
//
// Text reaches the output only in the writing pass (sc_status 2).
#include "compiler.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

VC_VAR int staging = 0;
VC_VAR int stgidx = 0;

namespace {

// Bytes added beyond the index that must be stored when the buffer grows.
constexpr size_t sSTG_GROW = 513;
// Largest size the buffer may reach.
constexpr size_t sSTG_MAX = 20480;

// The buffer: staged strings and marks, or with staging off the pending
// partial line. Its size is the allocated size (0 before first use).
std::vector<char> stgbuf;

// Resizes the buffer to newsize bytes; fatal error 102 beyond the limit or
// when memory runs out.
void stgresize(size_t newsize) {
  if (newsize > sSTG_MAX)
    diag(102, "staging buffer");
  try {
    stgbuf.resize(newsize, '\0');
  } catch (const std::bad_alloc &) {
    diag(102, "staging buffer");
  }
}

// Makes sure the buffer exists.
void stgensure() {
  if (stgbuf.empty()) {
    stgresize(sSTG_GROW);
    stgbuf[0] = '\0';
  }
}

// Stores one byte at index stgidx and advances it.
void stgputc(char c) {
  if ((size_t)stgidx >= stgbuf.size())
    stgresize((size_t)stgidx + sSTG_GROW);
  stgbuf[(size_t)stgidx++] = c;
}

// Writes one string to the output in the writing pass. A memory file that
// cannot grow ends the compilation: assembling a truncated text would give
// a wrong object file.
void stgemit(const char *text) {
  if (sc_status == 2 && *text != '\0' && !vc_writeasm(outf, text))
    diag(103);
}

bool ismark(unsigned char c) {
  return c == sSTARTREORDER || c == sENDREORDER || c >= sEXPRSTART;
}

// Length of the string at pos, bounded by end.
size_t stglen(int pos, int end) {
  const char *s = &stgbuf[(size_t)pos];
  return strnlen(s, (size_t)(end - pos));
}

// Optimizes and writes a run of strings (no marks inside).
void stgflush(std::string &run) {
  if ((sc_debug & 4) == 0 && sc_status == 2)
    phopt_run(run);
  if (sc_status != 2)
    return;
  // the strings of the run, joined in place, go out in one write
  char *text = run.data();
  const size_t size = run.size();
  size_t to = 0, from = 0;
  while (from < size) {
    const void *z = memchr(text + from, '\0', size - from);
    const size_t len = z == nullptr ? size - from : (size_t)((const char *)z - (text + from));
    if (to != from)
      memmove(text + to, text + from, len);
    to += len;
    from += len + 1;
  }
  run.resize(to);
  stgemit(run.c_str());
}

// The run being collected by stgrelease, kept so that its storage is
// reused; released by stgbuffer_cleanup.
std::string stgrun;

void stgrelease(int start, int end);

// Releases the reorder region whose start mark is at `start`; returns the
// index just past its end mark.
int stgregion(int start, int end) {
  // block n holds one or more ranges; a number used twice keeps both parts
  std::vector<std::vector<std::pair<int, int>>> blocks;
  try {
    blocks.resize(128);
  } catch (const std::bad_alloc &) {
    diag(103);
  }
  int pos = start + 1;
  int depth = 1;
  int count = 0;
  int current = -1; // text before the first block mark stays in front
  int curstart = pos;
  std::pair<int, int> leading{pos, pos};
  auto close = [&](int at) {
    if (current < 0)
      leading = {curstart, at};
    else
      blocks[(size_t)current].push_back({curstart, at});
  };
  while (pos < end) {
    unsigned char c = (unsigned char)stgbuf[(size_t)pos];
    if (c == sSTARTREORDER) {
      depth++;
      pos++;
    } else if (c == sENDREORDER) {
      if (--depth == 0)
        break;
      pos++;
    } else if (c >= sEXPRSTART) {
      if (depth == 1) {
        close(pos);
        current = c - sEXPRSTART;
        curstart = pos + 1;
        count = std::max(count, current + 1);
      }
      pos++;
    } else {
      pos += (int)stglen(pos, end) + 1;
    }
  }
  if (pos > end)
    pos = end;
  close(pos);
  stgrelease(leading.first, leading.second);
  for (int n = count - 1; n >= 0; n--)
    for (const auto &range : blocks[(size_t)n])
      stgrelease(range.first, range.second);
  return pos < end ? pos + 1 : end;
}

// Releases staged text from start to end (exclusive): reorder regions are
// put in order, everything else goes in runs through the optimizer.
void stgrelease(int start, int end) {
  while (start < end) {
    if ((unsigned char)stgbuf[(size_t)start] == sSTARTREORDER) {
      start = stgregion(start, end);
      continue;
    }
    std::string &run = stgrun;
    run.clear();
    while (start < end && (unsigned char)stgbuf[(size_t)start] != sSTARTREORDER) {
      if (ismark((unsigned char)stgbuf[(size_t)start])) {
        start++; // a stray mark outside a region carries no meaning
        continue;
      }
      // the strings up to the next mark go in at once, their NULs with them
      const int first = start;
      do
        start += (int)stglen(start, end) + 1;
      while (start < end && !ismark((unsigned char)stgbuf[(size_t)start]));
      if (start <= end) {
        run.append(&stgbuf[(size_t)first], (size_t)(start - first));
      } else {
        // the last string had no NUL before `end`
        run.append(&stgbuf[(size_t)first], (size_t)(end - first));
        run.push_back('\0');
      }
    }
    stgflush(run);
  }
}

} // namespace

VC_API void stgwrite(const char *st) {
  stgwriten(st, strlen(st));
}

namespace {

// Stages `add` bytes ending in `last` (when add > 0); `st` holds them, or is
// null in a pass that writes nothing. Such a pass only measures: the index
// advances as if the text were stored, so that its size counts against the
// limit of the buffer as in the writing pass, but only the last byte of
// every string is kept, the one byte that the joining of an unfinished
// string looks at (nothing else of the text is read before the writing
// pass, which restarts the buffer).
void stgstage(const char *st, size_t add, char last) {
  stgensure();
  // an unfinished last string (no line feed yet) is continued
  if (stgidx >= 2 && stgbuf[(size_t)stgidx - 1] == '\0' && stgbuf[(size_t)stgidx - 2] != '\n')
    stgidx--;
  // grows in the same steps as stgputc would, byte by byte
  size_t need = (size_t)stgidx + add + 1;
  if (need > stgbuf.size()) {
    size_t grown = stgbuf.size();
    while (grown < need)
      grown += sSTG_GROW;
    stgresize(grown);
  }
  if (st != nullptr && sc_status == 2)
    memcpy(&stgbuf[(size_t)stgidx], st, add);
  else if (add > 0)
    stgbuf[(size_t)stgidx + add - 1] = last;
  stgbuf[(size_t)stgidx + add] = '\0';
  stgidx += (int)add + 1;
}

} // namespace

void stgmeasure(size_t length) {
  if (staging)
    stgstage(nullptr, length, '\n');
}

VC_API void stgwriten(const char *st, size_t add) {
  if (staging) {
    stgstage(st, add, add > 0 ? st[add - 1] : '\0');
  } else {
    stgensure();
    size_t len = strnlen(stgbuf.data(), stgbuf.size());
    if (len + add + 1 > stgbuf.size())
      stgresize(len + add + 514);
    memcpy(&stgbuf[len], st, add);
    stgbuf[len + add] = '\0';
    len += add;
    if (len > 0 && stgbuf[len - 1] == '\n') {
      stgemit(stgbuf.data());
      stgbuf[0] = '\0';
    }
  }
}

bool stgidle(void) {
  return !staging && (stgbuf.empty() || stgbuf[0] == '\0');
}

VC_API void stgmark(char mark) {
  if (staging) {
    stgensure();
    stgputc(mark);
  }
}

VC_API int stgget(int *index, cell *code_index) {
  if (staging) {
    *index = stgidx;
    *code_index = code_idx;
  }
  return staging;
}

VC_API void stgdel(int index, cell code_index) {
  if (staging) {
    stgidx = index;
    code_idx = code_index;
  }
}

VC_API void stgset(int onoff) {
  int wason = staging;
  staging = onoff;
  stgensure();
  if (onoff) {
    stgidx = 0;
    // a pending partial line goes out before staging starts
    if (!wason && stgbuf[0] != '\0')
      stgemit(stgbuf.data());
  }
  stgbuf[0] = '\0';
}

VC_API void stgout(int index) {
  if (!staging)
    return;
  if (index < 0)
    index = 0;
  // only the writing pass has anything to write: the others just drop it
  if (index < stgidx && sc_status == 2) {
    try {
      stgrelease(index, stgidx);
    } catch (const std::bad_alloc &) {
      diag(103);
    }
  }
  stgidx = index < stgidx ? index : stgidx;
}

VC_API void stgbuffer_cleanup(void) {
  std::vector<char>().swap(stgbuf);
  std::string().swap(stgrun);
  stgidx = 0;
}

VC_API void codegen_reset(void) {
  stgbuffer_cleanup();
  phopt_cleanup();
  staging = 0;
  code_idx = 0;
  curseg = 0;
  ntv_funcid = 0;
}

VC_API void codegen_cleanup(void) {
  stgbuffer_cleanup();
  phopt_cleanup();
  staging = 0;
}

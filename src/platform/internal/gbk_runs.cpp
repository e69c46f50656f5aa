#include "platform/internal/gbk_runs.h"

namespace varnholt::platform {

namespace {

bool IsAscii(char c) { return static_cast<unsigned char>(c) < 0x80; }

}  // namespace

// Why a run converted alone gives what the whole text gives: a run starts
// where a character starts (the text's start, or after an ASCII byte),
// and the decoder looks at no byte past the character it converts. A run
// that converts cleanly therefore converts the same inside the text and
// ends where a character ends; the ASCII byte after it is a character of
// its own.
void GbkRunConverter::Append(std::string_view text, GbkDecoder& decoder, std::string& out) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t ascii_end = i;
    while (ascii_end < text.size() && IsAscii(text[ascii_end])) ++ascii_end;
    out.append(text.data() + i, ascii_end - i);
    if (ascii_end == text.size()) return;
    std::size_t run_end = ascii_end;
    while (run_end < text.size() && !IsAscii(text[run_end])) ++run_end;
    if (!AppendRun(text.substr(ascii_end, run_end - ascii_end), decoder, out)) {
      decoder.AppendLenient(text.substr(ascii_end), out);
      return;
    }
    i = run_end;
  }
}

bool GbkRunConverter::AppendRun(std::string_view run, GbkDecoder& decoder, std::string& out) {
  for (const Entry& e : cache_) {
    if (e.gbk == run) {
      out += e.utf8;
      return true;
    }
  }
  std::size_t start = out.size();
  if (!decoder.AppendExact(run, out)) {
    out.resize(start);
    return false;
  }
  if (run.size() <= kMaxCachedRun) {
    Entry& e = cache_[next_victim_];
    next_victim_ = (next_victim_ + 1) % kCacheEntries;
    e.gbk.assign(run);
    e.utf8.assign(out, start, std::string::npos);
  }
  return true;
}

}  // namespace varnholt::platform

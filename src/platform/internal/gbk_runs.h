// GBK to UTF-8 for console text, a run at a time. Internal to the platform
// layer: a backend whose console wants UTF-8 supplies the conversion of
// GBK itself (GbkDecoder) and keeps one GbkRunConverter per thread.
//
// Console lines are mostly ASCII with the same few Chinese labels in every
// record, so ASCII bytes pass through untouched and each run of bytes from
// 0x80 up is converted on its own, with a small cache of recent runs. The
// result is always exactly what the decoder's lenient conversion of the
// whole text gives.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace varnholt::platform {

// Converts GBK to UTF-8. The decoder must map every byte below 0x80 to
// itself and look at no byte beyond the character it converts, as GBK
// decoders do.
class GbkDecoder {
 public:
  virtual ~GbkDecoder() = default;
  // Appends the UTF-8 of text to out. False when text holds a byte that
  // does not convert or ends inside a character; out then holds some part
  // of it.
  virtual bool AppendExact(std::string_view text, std::string& out) = 0;
  // Appends the UTF-8 of text to out, a '?' standing for each byte that
  // does not convert (an invalid byte, or the first byte of a cut
  // character); converting goes on after it.
  virtual void AppendLenient(std::string_view text, std::string& out) = 0;
};

// The system's GBK decoder, for backends whose console wants UTF-8 (POSIX:
// iconv). Converting fails cleanly when the system has no GBK: exact
// conversion then always fails and lenient conversion copies the bytes.
std::unique_ptr<GbkDecoder> MakeIconvGbkDecoder();

class GbkRunConverter {
 public:
  // Appends the UTF-8 of text to out: decoder.AppendLenient's result.
  // A run that does not convert cleanly on its own (an invalid or cut
  // character, or one whose second byte is ASCII) hands the rest of the
  // text, from the run's start, to AppendLenient.
  void Append(std::string_view text, GbkDecoder& decoder, std::string& out);

  // Runs longer than this are converted every time, not kept.
  static constexpr std::size_t kMaxCachedRun = 32;
  static constexpr std::size_t kCacheEntries = 8;

 private:
  struct Entry {
    std::string gbk;
    std::string utf8;
  };
  // True when run converted cleanly; its UTF-8 is then appended to out.
  bool AppendRun(std::string_view run, GbkDecoder& decoder, std::string& out);

  std::array<Entry, kCacheEntries> cache_;
  std::size_t next_victim_ = 0;
};

}  // namespace varnholt::platform

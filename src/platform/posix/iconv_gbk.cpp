/*
 * Appends GBK text to a caller's string as UTF-8, through one iconv descriptor opened on first use
 * and kept until destruction. Both conversions grow the string, let iconv write into the new room
 * and cut the string to what was written. Both then reset the descriptor, so that no state passes
 * to the next call.
 */
#include <iconv.h>

#include <cerrno>
#include <memory>
#include <string>

#include "platform/internal/gbk_runs.h"

namespace varnholt::platform {

namespace {

// glibc's GBK converter, opened on the first text that needs it.
class IconvGbkDecoder final : public GbkDecoder {
 public:
  IconvGbkDecoder() = default;
  ~IconvGbkDecoder() override {
    if (Opened()) ::iconv_close(cd_);
  }
  IconvGbkDecoder(const IconvGbkDecoder&) = delete;
  IconvGbkDecoder& operator=(const IconvGbkDecoder&) = delete;

  bool AppendExact(std::string_view in, std::string& out) override {
    if (!Open()) return false;
    std::size_t used = out.size();
    // A GBK byte gives at most three bytes of UTF-8.
    out.resize(used + in.size() * 3 + 4);
    char* src = const_cast<char*>(in.data());
    std::size_t src_left = in.size();
    char* dst = out.data() + used;
    std::size_t dst_left = out.size() - used;
    std::size_t rc = ::iconv(cd_, &src, &src_left, &dst, &dst_left);
    ::iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    out.resize(out.size() - dst_left);
    // A false result can leave the part that did convert in out; nothing here cuts it back.
    return rc != static_cast<std::size_t>(-1) && src_left == 0;
  }

  void AppendLenient(std::string_view in, std::string& out) override {
    if (!Open()) {
      out.append(in);
      return;
    }
    std::size_t used = out.size();
    // A first guess, as a two-byte character gives at most three bytes: 10 bytes of input get 19
    // of room. When it falls short, E2BIG below doubles the string.
    out.resize(used + in.size() * 3 / 2 + 4);
    char* src = const_cast<char*>(in.data());
    std::size_t src_left = in.size();
    while (src_left > 0) {
      char* dst = out.data() + used;
      std::size_t dst_left = out.size() - used;
      std::size_t rc = ::iconv(cd_, &src, &src_left, &dst, &dst_left);
      used = out.size() - dst_left;
      if (rc != static_cast<std::size_t>(-1)) break;
      if (errno == E2BIG) {
        out.resize(out.size() * 2);
      } else {
        // An invalid or cut byte shows as '?' instead of ending the line.
        out.resize(used);
        out.push_back('?');
        used = out.size();
        out.resize(used + src_left * 3 + 4);
        // iconv leaves src at the byte it could not convert, so one byte is passed over and the
        // loop resumes at the next.
        ++src;
        --src_left;
      }
    }
    ::iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    out.resize(used);
  }

 private:
  bool Opened() const { return opened_; }
  bool Open() {
    // One attempt only: after a failed iconv_open, later calls return false at once.
    if (!tried_) {
      tried_ = true;
      cd_ = ::iconv_open("UTF-8", "GBK");
      opened_ = cd_ != reinterpret_cast<iconv_t>(-1);
    }
    return opened_;
  }

  iconv_t cd_{};
  bool tried_ = false;
  bool opened_ = false;
};

}  // namespace

std::unique_ptr<GbkDecoder> MakeIconvGbkDecoder() { return std::make_unique<IconvGbkDecoder>(); }

}  // namespace varnholt::platform

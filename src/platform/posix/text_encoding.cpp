#include "platform/text_encoding.h"

#include <iconv.h>

#include <cerrno>
#include <cstdint>

namespace varnholt::platform {

std::optional<std::string> GbkToUtf8(std::string_view gbk) {
  iconv_t cd = ::iconv_open("UTF-8", "GBK");
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out(gbk.size() * 3 + 4, '\0');
  char* in = const_cast<char*>(gbk.data());
  std::size_t in_left = gbk.size();
  char* to = out.data();
  std::size_t to_left = out.size();
  std::size_t rc = ::iconv(cd, &in, &in_left, &to, &to_left);
  ::iconv_close(cd);
  if (rc == static_cast<std::size_t>(-1) || in_left != 0) return std::nullopt;
  out.resize(out.size() - to_left);
  return out;
}

std::string CommandLineTextToUtf8(std::string_view text) {
  // The locale is taken to be UTF-8, as nearly everywhere now; what does
  // not decode as UTF-8 is replaced, so that the output stays valid.
  std::string out;
  out.reserve(text.size());
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  for (std::size_t i = 0; i < text.size();) {
    std::uint8_t b = byte(i);
    std::size_t length = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    bool ok = length > 0 && i + length <= text.size();
    for (std::size_t k = 1; ok && k < length; ++k) ok = (byte(i + k) & 0xc0) == 0x80;
    if (ok && length > 1) {
      std::uint32_t c = b & (0x7fu >> length);
      for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (byte(i + k) & 0x3fu);
      constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      ok = c >= kMin[length] && c <= 0x10ffff && (c < 0xd800 || c > 0xdfff);
    }
    if (ok) {
      out.append(text.substr(i, length));
      i += length;
    } else {
      out.append("\xef\xbf\xbd");
      ++i;
    }
  }
  return out;
}

}  // namespace varnholt::platform

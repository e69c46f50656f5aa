#include "platform/text_encoding.h"

#include <cstdint>

#include "platform/internal/gbk_runs.h"

namespace varnholt::platform {

std::optional<std::string> GbkToUtf8(std::string_view gbk) {
  std::string out;
  if (!MakeIconvGbkDecoder()->AppendExact(gbk, out)) return std::nullopt;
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

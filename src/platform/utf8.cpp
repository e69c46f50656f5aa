/*
 * Decodes and checks one UTF-8 sequence: the lead byte gives the length and the smallest code
 * point allowed, and each continuation byte adds six bits.
 */
#include "platform/utf8.h"

namespace varnholt::platform {

std::size_t Utf8SequenceAt(std::string_view text, std::uint32_t& code_point) {
  if (text.empty()) return 0;
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(0);
  std::size_t length;
  std::uint32_t min;
  if (lead < 0x80) {
    code_point = lead;
    return 1;
  } else if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
    min = 0x80;
    code_point = lead & 0x1fu;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    min = 0x800;
    code_point = lead & 0x0fu;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    min = 0x10000;
    code_point = lead & 0x07u;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xc0) != 0x80) return 0;
    code_point = (code_point << 6) | (byte(i) & 0x3fu);
  }
  bool surrogate = code_point >= 0xd800 && code_point <= 0xdfff;
  // E0 80 80 decodes to 0, below the 0x800 that three bytes need, so it is refused as overlong.
  // code_point has been overwritten by then and means something only with a nonzero result.
  if (code_point < min || code_point > 0x10ffff || surrogate) return 0;
  return length;
}

}  // namespace varnholt::platform

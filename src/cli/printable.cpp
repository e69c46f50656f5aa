/*
 * Escapes bytes one at a time onto the end of the caller's string, keeping what it already holds.
 */
#include "cli/printable.h"

namespace varnholt::cli {

void AppendPrintable(std::string_view bytes, std::string& out, std::string_view also) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (char c : bytes) {
    // Unsigned, so that bytes from 0x80 up give table indexes of 8 to 15, never negative ones:
    // 0xe9 becomes \xe9.
    auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b < 0x7f && c != '\\' && also.find(c) == std::string_view::npos) {
      out.push_back(c);
    } else {
      out += "\\x";
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
  }
}

}  // namespace varnholt::cli

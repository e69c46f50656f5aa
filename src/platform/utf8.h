// What valid UTF-8 is, for the code that must keep text valid: the
// command-line text on POSIX and the cleaned sensor name. Portable: no
// system call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace varnholt::platform {

inline constexpr std::string_view kUtf8Replacement = "\xef\xbf\xbd";  // U+FFFD

// The length of the valid UTF-8 sequence at the start of text (1 to 4), and
// its code point; 0 when text is empty or its first byte begins none:
// overlong forms, surrogates, code points above U+10FFFF and cut sequences
// are not valid.
std::size_t Utf8SequenceAt(std::string_view text, std::uint32_t& code_point);

}  // namespace varnholt::platform

// Conversions to UTF-8: from GBK (code page 936), the decoy's encoding, and
// from the text of the command line (the locale's on POSIX, the ANSI code
// page on Windows).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace varnholt::platform {

// The UTF-8 form of GBK text; nullopt when the text is not valid GBK or the
// system cannot convert it.
std::optional<std::string> GbkToUtf8(std::string_view gbk);

// Command-line text (a path, a name) as UTF-8; bytes that do not convert
// become U+FFFD, so the result is always valid UTF-8.
std::string CommandLineTextToUtf8(std::string_view text);

}  // namespace varnholt::platform

// Bytes from outside (a collector's answer, an HTTP head) as the tools show
// them in a message: on one line, and harmless on a terminal.
#pragma once

#include <string>
#include <string_view>

namespace varnholt::cli {

// Appends bytes to out: printable ASCII as it is; every other byte, the
// backslash and each byte of also as \xNN (lower-case hex).
void AppendPrintable(std::string_view bytes, std::string& out, std::string_view also = {});

}  // namespace varnholt::cli

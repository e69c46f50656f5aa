#include "platform/text_encoding.h"

#include <cstdint>

#include "platform/internal/gbk_runs.h"
#include "platform/utf8.h"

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
  while (!text.empty()) {
    std::uint32_t code_point = 0;
    std::size_t length = Utf8SequenceAt(text, code_point);
    if (length == 0) {
      out.append(kUtf8Replacement);
      text.remove_prefix(1);
    } else {
      out.append(text.substr(0, length));
      text.remove_prefix(length);
    }
  }
  return out;
}

}  // namespace varnholt::platform

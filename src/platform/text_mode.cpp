/*
 * Translates between CR LF and LF text. Decoding carries a held CR and the Ctrl-Z mark from chunk
 * to chunk, so chunks go in file order and Finish follows the last one. The string forms size the
 * output and leave the work to the buffer forms; encoding keeps no state.
 */
#include "platform/text_mode.h"

#include <cstring>

namespace varnholt::platform {

namespace {
constexpr char kCtrlZ = '\x1a';
}

std::size_t TextModeDecoder::Feed(std::string_view raw, char* out) {
  std::size_t n = 0;
  for (char c : raw) {
    if (ended_) break;
    // A held CR is settled before the new byte is looked at: LF replaces it, anything else lets it
    // out and is then handled itself, so CR CR LF gives CR LF.
    if (pending_cr_) {
      pending_cr_ = false;
      if (c == '\n') {
        out[n++] = '\n';
        continue;
      }
      out[n++] = '\r';
    }
    if (c == kCtrlZ) {
      ended_ = true;
    } else if (c == '\r') {
      pending_cr_ = true;
    } else {
      out[n++] = c;
    }
  }
  return n;
}

std::size_t TextModeDecoder::Finish(char* out) {
  if (!pending_cr_) return 0;
  pending_cr_ = false;
  out[0] = '\r';
  return 1;
}

bool TextModeDecoder::Feed(std::string_view raw, std::string& out) {
  std::size_t start = out.size();
  // Room for a CR held from the chunk before; the second resize trims to what was written.
  out.resize(start + raw.size() + 1);
  out.resize(start + Feed(raw, out.data() + start));
  return !ended_;
}

void TextModeDecoder::Finish(std::string& out) {
  char cr;
  if (Finish(&cr) != 0) out.push_back(cr);
}

std::string EncodeTextMode(std::string_view text) {
  std::size_t line_ends = 0;
  for (char c : text) line_ends += c == '\n' ? 1u : 0u;
  std::string stored(text.size() + line_ends, '\0');
  char* to = stored.data();
  // Copied a line at a time: records hold few line ends.
  while (!text.empty()) {
    const void* lf = std::memchr(text.data(), '\n', text.size());
    std::size_t n =
        lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - text.data()) : text.size();
    std::memcpy(to, text.data(), n);
    to += n;
    text.remove_prefix(n);
    if (lf) {
      *to++ = '\r';
      *to++ = '\n';
      text.remove_prefix(1);
    }
  }
  return stored;
}

}  // namespace varnholt::platform

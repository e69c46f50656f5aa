#include "platform/text_mode.h"

namespace varnholt::platform {

namespace {
constexpr char kCtrlZ = '\x1a';
}

bool TextModeDecoder::Feed(std::string_view raw, std::string& out) {
  for (char c : raw) {
    if (ended_) return false;
    if (pending_cr_) {
      pending_cr_ = false;
      if (c == '\n') {
        out.push_back('\n');
        continue;
      }
      out.push_back('\r');
    }
    if (c == kCtrlZ) {
      ended_ = true;
    } else if (c == '\r') {
      pending_cr_ = true;
    } else {
      out.push_back(c);
    }
  }
  return !ended_;
}

void TextModeDecoder::Finish(std::string& out) {
  if (pending_cr_) out.push_back('\r');
  pending_cr_ = false;
}

std::string EncodeTextMode(std::string_view text) {
  std::string stored;
  stored.reserve(text.size() + 8);
  for (char c : text) {
    if (c == '\n') stored.push_back('\r');
    stored.push_back(c);
  }
  return stored;
}

}  // namespace varnholt::platform

// Text-mode translation of the Windows runtime, as plain functions: reading
// turns CR LF into LF and stops at Ctrl-Z; writing turns LF into CR LF.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace varnholt::platform {

// Translates raw file bytes as a text-mode reader would, one chunk at a
// time. A CR at the end of a chunk waits for the next chunk to decide.
class TextModeDecoder {
 public:
  // Appends the translation of raw to out. Returns false once Ctrl-Z has
  // been seen: nothing after it belongs to the text.
  bool Feed(std::string_view raw, std::string& out);
  // Flushes a CR held back at the end of the file.
  void Finish(std::string& out);
  // The same into a plain buffer: out has room for raw.size() + 1
  // characters (a held CR may come out before them). Returns how many it
  // wrote; Ended() says whether Ctrl-Z was seen.
  std::size_t Feed(std::string_view raw, char* out);
  // out has room for one character; returns 0 or 1.
  std::size_t Finish(char* out);
  bool Ended() const { return ended_; }
  // True while a CR waits for the next byte; it becomes a character either way.
  bool HoldsCr() const { return pending_cr_; }

 private:
  bool pending_cr_ = false;
  bool ended_ = false;
};

// The bytes a text-mode write stores for text.
std::string EncodeTextMode(std::string_view text);

}  // namespace varnholt::platform

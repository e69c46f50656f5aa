// Message.ini: plain text whose lines are sent to visitors as they are.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "platform/files.h"

namespace varnholt::decoy {

inline constexpr const char* kMessageFileName = "Message.ini";

// Yields the file's lines in text mode: CR LF and LF end a line and are
// removed, a last line without a line end still counts, Ctrl-Z ends the
// text. A line is kept up to max_bytes; the rest of it is skipped, so a
// huge line costs no memory.
class MessageLineReader {
 public:
  MessageLineReader(platform::TextReader reader, std::size_t max_bytes)
      : reader_(std::move(reader)), max_bytes_(max_bytes) {}

  // False at the end of the text, or where it could not be read further.
  bool Next(std::string& line);
  // Why the text ended early: a read error, which names the file.
  const std::optional<platform::Failure>& Failed() const { return failed_; }

 private:
  bool Refill();

  platform::TextReader reader_;
  std::size_t max_bytes_;
  char chunk_[4096];
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  bool at_end_ = false;
  std::optional<platform::Failure> failed_;
};

}  // namespace varnholt::decoy

/*
 * Cuts a text file into lines from one fixed chunk: Next searches the unread part for a line feed
 * and calls Refill once that part is used up.
 */
#include "decoy/message_file.h"

#include <cstring>

namespace varnholt::decoy {

bool MessageLineReader::Refill() {
  if (at_end_) return false;
  pos_ = 0;
  platform::Result<std::size_t> read = reader_.Read(chunk_, sizeof chunk_);
  if (!read) failed_ = read.failure();
  len_ = read ? *read : 0;
  // A failed read also leaves len_ at 0 and ends the text; only failed_ tells the two apart.
  at_end_ = len_ == 0;
  return !at_end_;
}

bool MessageLineReader::Next(std::string& line) {
  line.clear();
  bool any = false;
  for (;;) {
    if (pos_ == len_ && !Refill()) return any;
    any = true;
    const char* start = chunk_ + pos_;
    std::size_t left = len_ - pos_;
    auto* lf = static_cast<const char*>(std::memchr(start, '\n', left));
    std::size_t take = lf != nullptr ? static_cast<std::size_t>(lf - start) : left;
    // With max_bytes_ 10 and 8 bytes kept, a piece of 5 adds 2.
    std::size_t room = max_bytes_ - std::min(max_bytes_, line.size());
    line.append(start, std::min(take, room));
    if (lf != nullptr) {
      pos_ += take + 1;
      return true;
    }
    pos_ = len_;
  }
}

}  // namespace varnholt::decoy

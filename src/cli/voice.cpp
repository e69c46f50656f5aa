/*
 * Builds each message as a complete line before a single write to standard error; both failure
 * methods go through Say and return the caller's status unchanged.
 */
#include "cli/voice.h"

#include <cstdio>
#include <string>

namespace varnholt::cli {

void Voice::Say(std::string_view text) const {
  std::string line;
  // The 3 covers the colon, the space and the line end.
  line.reserve(program_.size() + text.size() + 3);
  line.append(program_).append(": ").append(text).push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

int Voice::Fail(int status, std::string_view text) const {
  Say(text);
  return status;
}

int Voice::FailUsage(int status, std::string_view text) const {
  return Fail(status, std::string(text) + " (see --help)");
}

}  // namespace varnholt::cli

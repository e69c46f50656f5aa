// Runs another program and waits for it: the scan watcher hands its rules
// to nft this way. Linux only, in the scan watcher's own platform library.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace varnholt::platform {

struct ProgramRun {
  int exit_code = 0;   // the program's exit status; 128 + N when signal N ended it
  std::string output;  // its standard output, when asked for
};

// Runs argv[0] (a path, or a name looked up in PATH) with argv, input on its
// standard input and its standard error shared with ours. A failure when it
// could not be started or waited for; a program that ran and failed is an
// exit_code other than 0. output is filled only with capture_output, and
// holds at most max_output bytes (the rest is read and let go).
Result<ProgramRun> RunProgram(const std::vector<std::string>& argv, std::string_view input,
                              bool capture_output, std::size_t max_output = 1 << 20);

}  // namespace varnholt::platform

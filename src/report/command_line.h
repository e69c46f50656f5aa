// The command line of varnholt-report.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "report/aggregator.h"

namespace varnholt::report {

inline constexpr int kExitOk = 0;
inline constexpr int kExitWriteFailed = 1;
inline constexpr int kExitUsage = 2;  // a usage error or an unreadable input

inline constexpr std::size_t kMaxTop = 200;

struct CommandLine {
  Period period;
  std::string title = "Varnholt report";
  std::size_t top = 20;
  std::string output = "report.html";  // "-" for standard output
  std::vector<std::string> inputs;     // "-" for standard input
};

enum class CommandLineOutcome { kRun, kHelp, kError };

// Fills out from argv; on kError, error holds a one-line message.
CommandLineOutcome ParseCommandLine(int argc, const char* const* argv, CommandLine& out,
                                    std::string& error);

}  // namespace varnholt::report

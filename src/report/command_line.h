// The command line of varnholt-report.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "cli/outcome.h"
#include "platform/result.h"
#include "report/aggregator.h"

namespace varnholt::report {

using cli::kExitOk;
using cli::kExitUsage;  // a usage error or an unreadable input
inline constexpr int kExitWriteFailed = cli::kExitFailed;

inline constexpr std::size_t kMaxTop = 200;

struct CommandLine {
  Period period;
  std::string title = "Varnholt report";
  std::size_t top = 20;
  std::string output = "report.html";  // "-" for standard output
  std::vector<std::string> inputs;     // "-" for standard input
};

// Fills out from argv; a failure with a one-line message that names the
// problem; kHelp when -h or --help was asked for.
platform::Result<cli::CommandLineOutcome> ParseCommandLine(int argc, const char* const* argv,
                                                           CommandLine& out);

}  // namespace varnholt::report

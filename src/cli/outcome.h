// How a tool's run begins and ends, alike for varnholt-export and
// varnholt-report: the exit statuses their manual pages give, and what a
// command line asks for.
#pragma once

#include <optional>

#include "cli/voice.h"
#include "platform/result.h"

namespace varnholt::cli {

inline constexpr int kExitOk = 0;
// The work was not done: the exporter could not deliver, the report could
// not write its page.
inline constexpr int kExitFailed = 1;
// A usage error, or an input or setting that the run cannot use.
inline constexpr int kExitUsage = 2;

// What a command line that parses asks for.
enum class CommandLineOutcome { kRun, kHelp };

// The exit status when the run ends at its command line: for help, the
// manual page printed on standard output and kExitOk; for a command line
// that does not parse, its failure said on voice with the pointer to
// --help, and kExitUsage. nullopt when the tool is to run.
std::optional<int> EndAtCommandLine(const platform::Result<CommandLineOutcome>& parsed,
                                    const Voice& voice, const char* manual_page);

}  // namespace varnholt::cli

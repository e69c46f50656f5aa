/*
 * Turns a parse result into an early exit status, or nullopt to go on; failure is tested first
 * because only a successful result holds an outcome.
 */
#include "cli/outcome.h"

#include <cstdio>

namespace varnholt::cli {

std::optional<int> EndAtCommandLine(const platform::Result<CommandLineOutcome>& parsed,
                                    const Voice& voice, const char* manual_page) {
  if (!parsed) return voice.FailUsage(kExitUsage, parsed.error());
  if (*parsed == CommandLineOutcome::kRun) return std::nullopt;
  std::fputs(manual_page, stdout);
  return kExitOk;
}

}  // namespace varnholt::cli

// What a tool (varnholt-export, varnholt-report) tells its operator on
// standard error: one line per call, "PROGRAM: text", written at once so
// that the lines of two threads never mix.
#pragma once

#include <string_view>

namespace varnholt::cli {

class Voice {
 public:
  explicit constexpr Voice(std::string_view program) : program_(program) {}

  // Writes "PROGRAM: text" and a line end to standard error.
  void Say(std::string_view text) const;

  // Says text and gives back status: a program's way out of main when it
  // fails.
  int Fail(int status, std::string_view text) const;

  // Fail for a command line that is wrong: text, then where to read how it
  // goes, "(see --help)".
  int FailUsage(int status, std::string_view text) const;

 private:
  std::string_view program_;
};

inline constexpr Voice kExportVoice("varnholt-export");
inline constexpr Voice kReportVoice("varnholt-report");

}  // namespace varnholt::cli

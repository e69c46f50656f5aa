/*
 * Checks which argument lists ParseCommandLine accepts as a run or a help request and which it
 * refuses, then the settings that it stores for one full command line. The table compares outcomes
 * only.
 */
#include "export/command_line.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "export/command_line.h"
#include "export/follow/cursor_keeper.h"
#include "export/sinks/destination.h"

namespace varnholt::exporter {
namespace {

TEST(CommandLine, TakesTheIssuedFormsAndNamesEachError) {
  // nullopt: refused, with a message.
  struct Case {
    std::vector<const char*> args;
    // Not the parser's own return type: a refusal becomes nullopt below, so one comparison covers
    // run, help and error.
    std::optional<cli::CommandLineOutcome> outcome;
  };
  using cli::CommandLineOutcome;
  const Case cases[] = {
      {{}, CommandLineOutcome::kRun},
      {{"--format", "csv", "--to", "out.csv", "--follow", "--state", "s", "--sensor", "n", "x.log"},
       CommandLineOutcome::kRun},
      {{"--format=cef", "/abs/log.log"}, CommandLineOutcome::kRun},
      {{"--help"}, CommandLineOutcome::kHelp},
      {{"-h"}, CommandLineOutcome::kHelp},
      {{"--format", "xml"}, std::nullopt},
      {{"--format"}, std::nullopt},
      {{"--bogus"}, std::nullopt},
      {{"a.log", "b.log"}, std::nullopt},
      {{"--sensor", ""}, std::nullopt},
      {{"--state", ""}, std::nullopt},
      {{""}, std::nullopt},
      // Standard input: a plain run only.
      {{"-"}, CommandLineOutcome::kRun},
      {{"--format", "csv", "--to", "out.csv", "-"}, CommandLineOutcome::kRun},
      {{"--follow", "-"}, std::nullopt},
      {{"--state", "s", "-"}, std::nullopt},
  };
  for (const Case& c : cases) {
    // The parser gets the program's name in front, as main would, so even the empty case passes an
    // argc of 1.
    std::vector<const char*> argv = {"varnholt-export"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // A fresh object for each case, so no option carries over from the one before.
    CommandLine cl;
    platform::Result<CommandLineOutcome> got =
        ParseCommandLine(static_cast<int>(argv.size()), argv.data(), cl);
    EXPECT_EQ(got ? std::optional(*got) : std::nullopt, c.outcome)
        << (c.args.empty() ? "" : c.args[0]) << ": " << got.error();
    // A refusal must say why, and in a single line.
    if (!got) {
      EXPECT_FALSE(got.error().empty());
      EXPECT_EQ(got.error().find('\n'), std::string::npos);
    }
  }
  CommandLine cl;
  const char* argv[] = {"varnholt-export", "--format", "csv", "--follow", "--sensor", "s", "x.log"};
  platform::Result<CommandLineOutcome> parsed = ParseCommandLine(7, argv, cl);
  ASSERT_TRUE(parsed) << parsed.error();
  ASSERT_EQ(*parsed, CommandLineOutcome::kRun);
  EXPECT_EQ(cl.format, Format::kCsv);
  EXPECT_TRUE(cl.follow);
  EXPECT_EQ(cl.sensor, "s");
  EXPECT_EQ(cl.log, "x.log");
  // No --to was given, so this is the default. The same "-" as the log to read is refused together
  // with --follow, but as a destination it is accepted.
  EXPECT_EQ(cl.to, "-");
  // No arguments at all is still a run. Only the outcome is checked here, since cl was already
  // filled by the parse above.
  const char* plain[] = {"varnholt-export"};
  parsed = ParseCommandLine(1, plain, cl);
  ASSERT_TRUE(parsed) << parsed.error();
  ASSERT_EQ(*parsed, CommandLineOutcome::kRun);
}

}  // namespace
}  // namespace varnholt::exporter

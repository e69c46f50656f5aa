/*
 * Checks what an export run is told and what it remembers: the saved reading position, the
 * destination text and the command line. Cursors go through a real file in the test directory and,
 * for malformed input, straight through the parser. The destination and command line tests walk
 * tables of accepted and refused texts, and a refusal must come with an error message. The tests
 * share no state, though the cursor tests reuse one cursor or error string from step to step.
 */
#include "export/cursor.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "export/command_line.h"
#include "export/destination.h"

namespace varnholt::exporter {
namespace {

TEST(Cursor, RoundTripsThroughItsFile) {
  Cursor c;
  // These values use the full 64 bits, and the offset below needs more than 32, so a round trip
  // through a signed integer, a double or a 32-bit field would change at least one of them.
  c.identity = {0xfedcba9876543210u, 0xffffffffffffffffu};
  c.offset = std::uint64_t{1} << 40;
  c.fingerprint = Fingerprint("\r\r\nfirst bytes");
  // The length matches the text above: three line-end bytes and eleven characters.
  c.fingerprint_length = 14;
  std::string name = testing::TempDir() + "export_cursor_test.state";
  std::string error;
  ASSERT_TRUE(SaveCursor(name, c, "dir/log.log", error)) << error;
  Cursor back;
  ASSERT_EQ(LoadCursor(name, back, error), CursorLoad::kLoaded) << error;
  EXPECT_EQ(back.identity, c.identity);
  EXPECT_EQ(back.offset, c.offset);
  EXPECT_EQ(back.fingerprint, c.fingerprint);
  EXPECT_EQ(back.fingerprint_length, c.fingerprint_length);
  // With the file gone, loading reports kMissing, an outcome apart from kLoaded.
  std::remove(name.c_str());
  EXPECT_EQ(LoadCursor(name, back, error), CursorLoad::kMissing);
}

TEST(Cursor, ALinkAtTheTemporaryNameIsNotFollowed) {
  // Whatever stands at STATE.tmp, the save makes a file of its own there:
  // a link to another file, or a file a crash left behind.
  namespace fs = std::filesystem;
  const std::string dir = testing::TempDir() + "export_cursor_test_link/";
  // Leftovers of an earlier run must go first, or creating the link below would throw because the
  // name is taken.
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string victim = dir + "victim";
  // The unnamed stream is destroyed at the end of the statement, so the text is on disk before the
  // save runs.
  std::ofstream(victim) << "precious";
  fs::create_symlink(victim, dir + "state.tmp");
  Cursor c{{1, 2}, 100, 0, 0};
  std::string error;
  ASSERT_TRUE(SaveCursor(dir + "state", c, "log.log", error)) << error;
  std::ifstream in(victim);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "precious");
  Cursor back;
  EXPECT_EQ(LoadCursor(dir + "state", back, error), CursorLoad::kLoaded) << error;
  // symlink_status looks at the link itself, so a link left at the temporary name would be noticed
  // even if its target were gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir + "state.tmp")));
  // Second case: an ordinary file is in the way, and the save must succeed all the same.
  std::ofstream(dir + "state.tmp") << "left by a crash";
  EXPECT_TRUE(SaveCursor(dir + "state", c, "log.log", error)) << error;
  fs::remove_all(dir);
}

TEST(Cursor, RefusesWhatItDidNotWrite) {
  // The accepted text comes first, so that the refusals below mean something. Its fingerprint
  // length, 64, is the largest allowed: the last bad row has 65 and fails although its offset of
  // 300 would cover it. The row before fails because a fingerprint of 4 bytes cannot fit in the 3
  // bytes before its offset.
  const std::string good = SerializeCursor(Cursor{{1, 2}, 100, 5, 64}, "log.log");
  Cursor c;
  std::string error;
  ASSERT_TRUE(ParseCursor(good, c, error)) << error;
  const char* bad[] = {
      "",
      "{",
      "[]",
      "{\"version\":1}",
      "{\"version\":2,\"device\":1,\"index\":2,\"offset\":3,\"fingerprint\":4,\"fingerprint_length\":0}",
      "{\"version\":1,\"device\":-1,\"index\":2,\"offset\":3,\"fingerprint\":4,\"fingerprint_length\":0}",
      "{\"version\":1,\"device\":1,\"index\":2,\"offset\":\"3\",\"fingerprint\":4,\"fingerprint_length\":0}",
      "{\"version\":1,\"device\":1,\"index\":2,\"offset\":3,\"fingerprint\":4,\"fingerprint_length\":4}",
      "{\"version\":1,\"device\":1,\"index\":2,\"offset\":300,\"fingerprint\":4,\"fingerprint_length\":65}",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    // Cleared for each row, so that a message from the row before cannot pass for this one's.
    error.clear();
    EXPECT_FALSE(ParseCursor(text, c, error));
    EXPECT_FALSE(error.empty());
  }
}

// A single letter before "://" is taken as a drive and so as a file, while a longer unknown scheme
// such as http is refused instead of becoming an odd file name. The kind given in the failing rows
// is not compared.
TEST(Destination, NamesStandardOutputFilesAndCollectors) {
  struct Case {
    const char* text;
    bool ok;
    Destination::Kind kind;
  };
  const Case cases[] = {
      {"-", true, Destination::Kind::kStandardOutput},
      {"events.jsonl", true, Destination::Kind::kFile},
      {"/var/log/x.jsonl", true, Destination::Kind::kFile},
      {"C://odd/but/a/drive", true, Destination::Kind::kFile},
      {"udp://127.0.0.1:514", true, Destination::Kind::kNetwork},
      {"tcp://collector:601", true, Destination::Kind::kNetwork},
      {"relp://[::1]:2514", true, Destination::Kind::kNetwork},
      {"", false, Destination::Kind::kFile},
      {"http://collector:80", false, Destination::Kind::kFile},
      {"udp://no-port", false, Destination::Kind::kNetwork},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Destination d;
    std::string error;
    EXPECT_EQ(ParseDestination(c.text, d, error), c.ok) << error;
    if (c.ok) {
      EXPECT_EQ(d.kind, c.kind);
    } else {
      EXPECT_FALSE(error.empty());
    }
  }
}

// The log is optional, but a second one is an error, and so is an empty value for the log,
// --sensor or --state. An option's value may follow as the next argument or after "=".
TEST(CommandLine, TakesTheIssuedFormsAndNamesEachError) {
  struct Case {
    std::vector<const char*> args;
    CommandLineOutcome outcome;
  };
  const Case cases[] = {
      {{}, CommandLineOutcome::kRun},
      {{"--format", "csv", "--to", "out.csv", "--follow", "--state", "s", "--sensor", "n", "x.log"},
       CommandLineOutcome::kRun},
      {{"--format=cef", "/abs/log.log"}, CommandLineOutcome::kRun},
      {{"--help"}, CommandLineOutcome::kHelp},
      {{"-h"}, CommandLineOutcome::kHelp},
      {{"--format", "xml"}, CommandLineOutcome::kError},
      {{"--format"}, CommandLineOutcome::kError},
      {{"--bogus"}, CommandLineOutcome::kError},
      {{"a.log", "b.log"}, CommandLineOutcome::kError},
      {{"--sensor", ""}, CommandLineOutcome::kError},
      {{"--state", ""}, CommandLineOutcome::kError},
      {{""}, CommandLineOutcome::kError},
  };
  for (const Case& c : cases) {
    // The program name takes the first place, as in main. No null pointer ends the array, so the
    // parser has to stop at the count.
    std::vector<const char*> argv = {"varnholt-export"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    CommandLine cl;
    std::string error;
    EXPECT_EQ(ParseCommandLine(static_cast<int>(argv.size()), argv.data(), cl, error), c.outcome)
        << (c.args.empty() ? "" : c.args[0]) << ": " << error;
    if (c.outcome == CommandLineOutcome::kError) {
      EXPECT_FALSE(error.empty());
      // The message must stay on one line.
      EXPECT_EQ(error.find('\n'), std::string::npos);
    }
  }
  CommandLine cl;
  std::string error;
  const char* argv[] = {"varnholt-export", "--format", "csv", "--follow", "--sensor", "s", "x.log"};
  ASSERT_EQ(ParseCommandLine(7, argv, cl, error), CommandLineOutcome::kRun);
  EXPECT_EQ(cl.format, Format::kCsv);
  EXPECT_TRUE(cl.follow);
  EXPECT_EQ(cl.sensor, "s");
  EXPECT_EQ(cl.log, "x.log");
  // --to was not given, so the output falls back to "-", which stands for standard output.
  EXPECT_EQ(cl.to, "-");
  const char* plain[] = {"varnholt-export"};
  ASSERT_EQ(ParseCommandLine(1, plain, cl, error), CommandLineOutcome::kRun);
}

}  // namespace
}  // namespace varnholt::exporter

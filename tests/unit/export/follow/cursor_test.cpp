#include "export/follow/cursor.h"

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

TEST(Cursor, RoundTripsThroughItsFile) {
  Cursor c;
  c.identity = {0xfedcba9876543210u, 0xffffffffffffffffu};
  c.offset = std::uint64_t{1} << 40;
  c.fingerprint = Fingerprint("\r\r\nfirst bytes");
  c.fingerprint_length = 14;
  std::string name = testing::TempDir() + "export_cursor_test.state";
  platform::Status saved = SaveCursor(name, c, "dir/log.log");
  ASSERT_TRUE(saved) << saved.error();
  platform::Result<std::optional<Cursor>> loaded = LoadCursor(name);
  ASSERT_TRUE(loaded && *loaded) << loaded.error();
  const Cursor& back = **loaded;
  EXPECT_EQ(back.identity, c.identity);
  EXPECT_EQ(back.offset, c.offset);
  EXPECT_EQ(back.fingerprint, c.fingerprint);
  EXPECT_EQ(back.fingerprint_length, c.fingerprint_length);
  std::remove(name.c_str());
  loaded = LoadCursor(name);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_FALSE(*loaded);
}

TEST(Cursor, ALinkAtTheTemporaryNameIsNotFollowed) {
  // Whatever stands at STATE.tmp, the save makes a file of its own there:
  // a link to another file, or a file a crash left behind.
  namespace fs = std::filesystem;
  const std::string dir = testing::TempDir() + "export_cursor_test_link/";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string victim = dir + "victim";
  std::ofstream(victim) << "precious";
  fs::create_symlink(victim, dir + "state.tmp");
  Cursor c{{1, 2}, 100, 0, 0};
  platform::Status saved = SaveCursor(dir + "state", c, "log.log");
  ASSERT_TRUE(saved) << saved.error();
  std::ifstream in(victim);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "precious");
  platform::Result<std::optional<Cursor>> back = LoadCursor(dir + "state");
  ASSERT_TRUE(back) << back.error();
  EXPECT_TRUE(*back);
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir + "state.tmp")));
  std::ofstream(dir + "state.tmp") << "left by a crash";
  saved = SaveCursor(dir + "state", c, "log.log");
  EXPECT_TRUE(saved) << saved.error();
  fs::remove_all(dir);
}

TEST(Cursor, RefusesWhatItDidNotWrite) {
  const std::string good = SerializeCursor(Cursor{{1, 2}, 100, 5, 64}, "log.log");
  platform::Result<Cursor> parsed = ParseCursor(good);
  ASSERT_TRUE(parsed) << parsed.error();
  const char* bad[] = {
      "",
      "{",
      "[]",
      "{\"version\":1}",
      "{\"version\":2,\"device\":1,\"index\":2,\"offset\":3,\"fingerprint\":4,\"fingerprint_"
      "length\":0}",
      "{\"version\":1,\"device\":-1,\"index\":2,\"offset\":3,\"fingerprint\":4,\"fingerprint_"
      "length\":0}",
      "{\"version\":1,\"device\":1,\"index\":2,\"offset\":\"3\",\"fingerprint\":4,\"fingerprint_"
      "length\":0}",
      "{\"version\":1,\"device\":1,\"index\":2,\"offset\":3,\"fingerprint\":4,\"fingerprint_"
      "length\":4}",
      "{\"version\":1,\"device\":1,\"index\":2,\"offset\":300,\"fingerprint\":4,\"fingerprint_"
      "length\":65}",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    parsed = ParseCursor(text);
    EXPECT_FALSE(parsed);
    EXPECT_FALSE(parsed.error().empty());
  }
}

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
    platform::Result<Destination> d = ParseDestination(c.text);
    EXPECT_EQ(d.ok(), c.ok) << d.error();
    if (c.ok) {
      EXPECT_EQ(d->kind, c.kind);
    } else {
      EXPECT_FALSE(d.error().empty());
    }
  }
}

// Counts the pushes to stable storage; fails them on request.
class SyncCountingSink final : public Sink {
 public:
  std::size_t Deliver(std::span<const SinkMessage> messages, DeliveryControl&) override {
    return messages.size();
  }
  bool Sync() override {
    ++syncs;
    if (fail) error_ = "disk full";
    return !fail;
  }
  int syncs = 0;
  bool fail = false;
};

TEST(CursorKeeper, SyncsTheSinkFirstAndSavesAtMostFourTimesASecond) {
  std::string name = testing::TempDir() + "export_cursor_keeper_test.state";
  std::remove(name.c_str());
  SyncCountingSink sink;
  CursorKeeper keeper(name, "log.log", sink, std::nullopt);
  auto saved_offset = [&] {
    platform::Result<std::optional<Cursor>> c = LoadCursor(name);
    return c && *c ? (*c)->offset : ~std::uint64_t{0};
  };
  keeper.Place(Cursor{{1, 2}, 100, 0, 0});
  EXPECT_TRUE(keeper.Save());
  EXPECT_EQ(saved_offset(), 100u);
  EXPECT_EQ(sink.syncs, 1);

  keeper.Place(Cursor{{1, 2}, 200, 0, 0});
  EXPECT_TRUE(keeper.Save());  // not due yet
  EXPECT_EQ(saved_offset(), 100u);
  ASSERT_TRUE(keeper.UntilDue());
  EXPECT_GT(*keeper.UntilDue(), CursorKeeper::Clock::duration::zero());
  EXPECT_TRUE(keeper.Save(true));  // the end of a run
  EXPECT_EQ(saved_offset(), 200u);
  EXPECT_EQ(sink.syncs, 2);
  EXPECT_FALSE(keeper.UntilDue());  // nothing left to save

  // What the sink cannot push to the disk, the cursor does not pass.
  sink.fail = true;
  keeper.Place(Cursor{{1, 2}, 300, 0, 0});
  testing::internal::CaptureStderr();
  EXPECT_FALSE(keeper.Save(true));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("disk full; the cursor stays where it was"), std::string::npos) << err;
  EXPECT_EQ(saved_offset(), 200u);
  std::remove(name.c_str());
}

TEST(CommandLine, TakesTheIssuedFormsAndNamesEachError) {
  // nullopt: refused, with a message.
  struct Case {
    std::vector<const char*> args;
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
    std::vector<const char*> argv = {"varnholt-export"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    CommandLine cl;
    platform::Result<CommandLineOutcome> got =
        ParseCommandLine(static_cast<int>(argv.size()), argv.data(), cl);
    EXPECT_EQ(got ? std::optional(*got) : std::nullopt, c.outcome)
        << (c.args.empty() ? "" : c.args[0]) << ": " << got.error();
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
  EXPECT_EQ(cl.to, "-");
  const char* plain[] = {"varnholt-export"};
  parsed = ParseCommandLine(1, plain, cl);
  ASSERT_TRUE(parsed) << parsed.error();
  ASSERT_EQ(*parsed, CommandLineOutcome::kRun);
}

}  // namespace
}  // namespace varnholt::exporter

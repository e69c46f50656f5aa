/*
 * Checks the file that keeps an export's place between runs: what SaveCursor writes, LoadCursor
 * must give back exactly, and ParseCursor must refuse text that breaks the format. The tests also
 * cover a missing state file and something already standing at the temporary name.
 */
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
  // Values that use all 64 bits, and an offset of 2^40 below, would show any loss from passing
  // through a double, a signed or a 32-bit number.
  c.identity = {0xfedcba9876543210u, 0xffffffffffffffffu};
  c.offset = std::uint64_t{1} << 40;
  c.fingerprint = Fingerprint("\r\r\nfirst bytes");
  c.fingerprint_length = 14;
  std::string name = testing::TempDir() + "export_cursor_test.state";
  platform::Status saved = SaveCursor(name, c, "dir/log.log");
  ASSERT_TRUE(saved) << saved.error();
  platform::Result<std::optional<Cursor>> loaded = LoadCursor(name);
  // Two layers: the Result tells whether loading worked, the optional inside it whether there was
  // a cursor.
  ASSERT_TRUE(loaded && *loaded) << loaded.error();
  const Cursor& back = **loaded;
  EXPECT_EQ(back.identity, c.identity);
  EXPECT_EQ(back.offset, c.offset);
  EXPECT_EQ(back.fingerprint, c.fingerprint);
  EXPECT_EQ(back.fingerprint_length, c.fingerprint_length);
  std::remove(name.c_str());
  // With the file gone, loading still succeeds but holds no cursor, so a first run can be told
  // from an unreadable state.
  loaded = LoadCursor(name);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_FALSE(*loaded);
}

TEST(Cursor, ALinkAtTheTemporaryNameIsNotFollowed) {
  // Whatever stands at STATE.tmp, the save makes a file of its own there:
  // a link to another file, or a file a crash left behind.
  namespace fs = std::filesystem;
  const std::string dir = testing::TempDir() + "export_cursor_test_link/";
  // Clears what an earlier, interrupted run may have left; otherwise creating the link below could
  // fail because its name is taken.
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
  // symlink_status looks at the link itself; a plain exists would follow it and miss a link whose
  // target is gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir + "state.tmp")));
  std::ofstream(dir + "state.tmp") << "left by a crash";
  saved = SaveCursor(dir + "state", c, "log.log");
  EXPECT_TRUE(saved) << saved.error();
  fs::remove_all(dir);
}

TEST(Cursor, RefusesWhatItDidNotWrite) {
  // The good text is parsed first, so that the refusals below cannot come from a parser that
  // refuses everything.
  const std::string good = SerializeCursor(Cursor{{1, 2}, 100, 5, 64}, "log.log");
  platform::Result<Cursor> parsed = ParseCursor(good);
  ASSERT_TRUE(parsed) << parsed.error();
  // Several entries differ from a valid cursor in one point: the version, a negative device, an
  // offset given as a string. A fingerprint length of 4 exceeds the offset of 3, so it would cover
  // bytes not yet read; 65 is one more than the accepted 64, with an offset of 300 so that only
  // the length can be at fault.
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

}  // namespace
}  // namespace varnholt::exporter

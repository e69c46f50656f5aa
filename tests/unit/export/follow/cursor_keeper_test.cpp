#include "export/follow/cursor_keeper.h"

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

}  // namespace
}  // namespace varnholt::exporter

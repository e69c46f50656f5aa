// The reading side's platform calls: each failure comes back with the
// system's reason, and the exporter's message names the file and offset.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "export/follow/read_position.h"
#include "platform/directory.h"
#include "platform/file_identity.h"
#include "platform/positioned_file.h"

namespace varnholt {
namespace {

TEST(ReadingCalls, FailWithTheSystemsReason) {
  // A file in a folder that does not exist: opening, querying and listing it all fail, whatever
  // else the temporary directory holds.
  const std::string missing = testing::TempDir() + "export_platform_test_missing/none";
  const std::string directory = testing::TempDir();
  // Empty when the call succeeded.
  auto reason = [](const auto& result) { return result.ok() ? std::string() : result.error(); };
  struct Case {
    const char* what;
    std::string reason;
  };
  // Each call has already run, and its result is gone, once the array is built; only the text of
  // its error is kept for the check.
  const Case cases[] = {
      {"open a missing file", reason(platform::PositionedFile::Open(missing.c_str()))},
      {"open a directory", reason(platform::PositionedFile::Open(directory.c_str()))},
      {"query a missing file", reason(platform::QueryRegularFile(missing.c_str()))},
      {"query a directory", reason(platform::QueryRegularFile(directory.c_str()))},
      {"list a missing directory", reason(platform::DirectoryEntries(missing.c_str()))},
      {"open LOG", reason(exporter::OpenLogFile(missing))},
  };
  // Empty stands for success, so this catches both a call that went through and a failure that
  // gives no reason.
  for (const Case& c : cases) EXPECT_FALSE(c.reason.empty()) << c.what;
  EXPECT_EQ(reason(platform::PositionedFile::Open(directory.c_str())), "is a directory");
}

TEST(ReadingCalls, AnOpenFileReadsAtOffsetsAndTellsItsStatus) {
  const std::string name = testing::TempDir() + "export_platform_test_file";
  // Emptied first, so a file left behind by a run that stopped at an assertion does not change the
  // size of 10.
  std::ofstream(name, std::ios::binary | std::ios::trunc) << "0123456789";
  platform::Result<exporter::OpenedFile> opened = exporter::OpenLogFile(name);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->status.size, 10u);
  char buffer[8] = {};
  // Asks for 8 bytes where 4 are left: the read comes back short, with n = 4, instead of failing.
  platform::Result<std::size_t> n = opened->file.ReadAt(6, buffer, sizeof buffer);
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(std::string(buffer, *n), "6789");
  // With the name gone, only the open descriptor still leads to the file on POSIX, so Status has
  // to ask that.
  std::remove(name.c_str());
  // Still the file it opened.
  platform::Result<platform::FileStatus> status = opened->file.Status();
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->identity, opened->status.identity);
}

}  // namespace
}  // namespace varnholt

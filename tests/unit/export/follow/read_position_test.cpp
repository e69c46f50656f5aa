// The read position against a file rewritten in place (copytruncate).
#include "export/follow/read_position.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace varnholt::exporter {
namespace {

void WriteFile(const std::string& name, const std::string& text) {
  // Truncates the file it opens: the same file, written again.
  std::ofstream(name, std::ios::binary | std::ios::trunc) << text;
}

std::string Lines(char letter, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += std::string(40, letter) + "\n";
  return text;
}

TEST(ReadPosition, AFileRewrittenInPlaceLongerIsNotReadOnAtTheOldOffset) {
  const std::string name = testing::TempDir() + "read_position_test.log";
  WriteFile(name, Lines('a', 4));
  platform::Result<OpenedFile> opened = OpenLogFile(name);
  ASSERT_TRUE(opened) << opened.error();
  const platform::FileIdentity identity = opened->status.identity;
  ReadPosition position(name, records::InputKind::kJsonLines);
  position.Reposition(0, &*opened);
  records::ScanOutput out;
  std::uint64_t read = 0;
  for (;;) {
    platform::Result<std::size_t> n = position.ReadMore(out);
    ASSERT_TRUE(n) << n.error();
    if (*n == 0) break;
    read += *n;
  }
  EXPECT_EQ(read, Lines('a', 4).size());
  EXPECT_EQ(position.LookAtName(), ReadPosition::Look::kSame);

  // Between the look and the next read the file is truncated and written
  // again, longer than before: its size says nothing, only its head does.
  WriteFile(name, Lines('b', 8));
  platform::Result<OpenedFile> again = OpenLogFile(name);
  ASSERT_TRUE(again) << again.error();
  ASSERT_EQ(again->status.identity, identity) << "the rewrite made another file";
  platform::Result<std::size_t> n = position.ReadMore(out);
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 0u) << "bytes of the new text read at the old offset";
  EXPECT_EQ(position.ReadOffset(), read);
  EXPECT_EQ(position.LookAtName(), ReadPosition::Look::kTruncated);
  std::filesystem::remove(name);
}

}  // namespace
}  // namespace varnholt::exporter

#include "platform/files.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace varnholt {
namespace {

// Whatever the sizes of the reads, the reader hands out the same text; a
// CR held at the end of one read may become two characters in the next.
TEST(TextReader, GivesTheSameTextForAnyReadSizes) {
  const std::string raw = std::string("a\r\nb\r\rc\r\r\nd\re\r") + std::string(5000, 'x') +
                          "\r\n\r\nend\r\x1a"
                          "after";
  const std::string text =
      std::string("a\nb\r\rc\r\nd\re\r") + std::string(5000, 'x') + "\n\nend\r";
  std::string name = testing::TempDir() + "text_reader_test_sizes.txt";
  std::ofstream(name, std::ios::binary) << raw;
  for (std::size_t step : {1u, 2u, 3u, 7u, 4096u, 9000u}) {
    SCOPED_TRACE(step);
    auto reader = platform::TextReader::Open(name.c_str());
    ASSERT_TRUE(reader.ok()) << reader.error();
    std::string got;
    std::vector<char> buffer(step);
    for (;;) {
      platform::Result<std::size_t> n = reader->Read(buffer.data(), step);
      ASSERT_TRUE(n.ok()) << n.error();
      if (*n == 0) break;
      got.append(buffer.data(), *n);
    }
    EXPECT_EQ(got, text);
  }
  std::remove(name.c_str());
}

TEST(TextReader, RefusesWhatIsNotAFile) {
  EXPECT_FALSE(platform::TextReader::Open(testing::TempDir().c_str()).ok());
  EXPECT_FALSE(platform::TextReader::Open("no such file here.ini").ok());
}

}  // namespace
}  // namespace varnholt

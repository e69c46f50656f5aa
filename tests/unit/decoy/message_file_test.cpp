/*
 * Checks how a message file's raw bytes are split into lines. LinesOf writes the bytes to a
 * scratch file, reads them back through MessageLineReader until Next returns false, and removes
 * the file. The tests compare the resulting list with the expected lines.
 */
#include "decoy/message_file.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace varnholt::decoy {
namespace {

// Writes raw bytes to a scratch file and reads its lines back.
std::vector<std::string> LinesOf(const std::string& raw, std::size_t max_bytes = 100) {
  // Named by the test: ctest runs the tests of this file side by side.
  std::string name = testing::TempDir() + "message_file_test_" +
                     testing::UnitTest::GetInstance()->current_test_info()->name() + ".txt";
  // The temporary stream closes at the end of this statement, so the bytes are on file before the
  // reader opens it; binary mode keeps each \r and \x1a as given.
  std::ofstream(name, std::ios::binary) << raw;
  auto reader = platform::TextReader::Open(name.c_str());
  EXPECT_TRUE(reader.ok()) << reader.error();
  std::vector<std::string> lines;
  if (!reader) return lines;
  MessageLineReader lines_of(std::move(*reader), max_bytes);
  std::string line;
  while (lines_of.Next(line)) lines.push_back(line);
  std::remove(name.c_str());
  return lines;
}

TEST(MessageLineReader, SplitsLikeATextModeLineReader) {
  struct Case {
    std::string raw;
    std::vector<std::string> lines;
  };
  // A final newline starts no further line, and a \r without \n stays in the text. Of the 250 y's
  // the first 100 are kept, and reading resumes after the newline with "z".
  const Case cases[] = {
      {"one\r\ntwo\nthree\r\n", {"one", "two", "three"}},
      {"last without end", {"last without end"}},
      {"\n\nx\n", {"", "", "x"}},
      {"a\rb\n", {"a\rb"}},
      {"kept\x1a"
       "dropped\n",
       {"kept"}},
      {"", {}},
      {std::string(250, 'y') + "\nz", {std::string(100, 'y'), "z"}},  // the rest is skipped
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.raw.substr(0, 40)));
    EXPECT_EQ(LinesOf(c.raw), c.lines);
  }
}

TEST(MessageLineReader, HandlesLinesAcrossReadChunks) {
  std::string raw;
  std::vector<std::string> expected;
  // Lengths from 1 to 16 bytes and alternating line ends shift where each line falls in the
  // roughly 33 KB; all stay below the 100-byte limit, so none is cut.
  for (int i = 0; i < 3000; ++i) {
    expected.push_back(std::string(static_cast<std::size_t>(i % 13), 'a') + std::to_string(i));
    raw += expected.back() + (i % 2 != 0 ? "\r\n" : "\n");
  }
  EXPECT_EQ(LinesOf(raw), expected);
}

}  // namespace
}  // namespace varnholt::decoy

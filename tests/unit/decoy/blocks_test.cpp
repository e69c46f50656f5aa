/*
 * Checks the fixed-size byte blocks a decoy sends: text first, NUL bytes up to the block's full
 * size. BytesOf turns a block into a string that keeps its NULs, so the tests can compare the text
 * and pass the tail to AllNul. The cut that keeps a GBK character whole is tested alone first,
 * then through BuildMessageBlock.
 */
#include "decoy/blocks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace varnholt::decoy {
namespace {

template <std::size_t N>
std::string BytesOf(const DecoyBlock<N>& block) {
  return std::string(block.bytes.data(), N);
}

// True for an empty view too, so the callers assert the block size before they look at the tail.
bool AllNul(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == '\0'; });
}

TEST(FixedBlocks, AreTheirTextThenNulBytes) {
  std::string prompt = BytesOf(ThePromptBlock());
  ASSERT_EQ(prompt.size(), 1024u);
  EXPECT_EQ(PromptText().size(), 150u);
  EXPECT_EQ(prompt.substr(0, 150), PromptText());
  EXPECT_TRUE(AllNul(prompt.substr(150)));
  // GBK of 欢迎使用 at the start, (y/n): at the end.
  EXPECT_EQ(prompt.substr(0, 8), "\xbb\xb6\xd3\xad\xca\xb9\xd3\xc3");
  EXPECT_EQ(prompt.substr(144, 6), "(y/n):");

  std::string welcome = BytesOf(TheWelcomeBlock());
  ASSERT_EQ(welcome.size(), 1024u);
  const std::string rule = "*" + std::string(63, '=') + "\r\n";
  const std::string head = rule + "Welcome to Microsoft Telnet Server.\r\n" + rule +
                           "C:Documents and SettingsAdministrator.";
  // The head is 66 + 37 + 66 + 38 = 207 bytes; 15 name bytes and the 3 of ">\r\n" bring the text
  // to 225. The name is checked only for holding no NUL, not for its value.
  EXPECT_EQ(welcome.substr(0, head.size()), head);
  EXPECT_EQ(WelcomeText().size(), 225u);
  EXPECT_EQ(welcome.substr(head.size() + 15, 3), ">\r\n");
  EXPECT_TRUE(AllNul(welcome.substr(225)));
  std::string name = welcome.substr(head.size(), 15);
  EXPECT_EQ(name.find('\0'), std::string::npos);
}

TEST(GbkPrefixLength, NeverSplitsADoubleByteCharacter) {
  struct Case {
    std::string line;
    std::size_t limit;
    std::size_t length;
  };
  // Some literals are split because a hex escape takes in every hex digit after it: "\xfab" would
  // be one escape.
  const Case cases[] = {
      {"abc", 5, 3},
      {"abcdef", 4, 4},
      {"ab\xc4\xfa", 3, 2},  // the character would straddle the limit
      {"ab\xc4\xfa", 4, 4},
      {"a\xc4\xfa"
       "b",
       3, 3},
      {"\xc4\xfa\xc4\xfa", 3, 2},
      {"\x81\x40\x81", 2, 2},  // a trail byte in the ASCII range still pairs
      {"ab\x80"
       "cd",
       3, 3},  // 0x80 is no lead byte
      {"ab\xff"
       "cd",
       3, 3},  // nor is 0xff
      {"abc\xc4", 3, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.line));
    EXPECT_EQ(GbkPrefixLength(c.line, c.limit), c.length);
  }
}

// 8997 is 9000 less two bytes for CR LF and one for a final NUL. With 8996 x's, a two-byte
// character would end at 8998, so it is dropped whole; with 8995 it fits exactly.
TEST(BuildMessageBlock, KeepsTheLineThenCrLfThenNul) {
  struct Case {
    std::string line;
    std::size_t kept;
  };
  const Case cases[] = {
      {"", 0},
      {"hello", 5},
      {std::string(8997, 'x'), 8997},
      {std::string(9500, 'x'), 8997},
      {std::string(8996, 'x') + "\xc4\xfa", 8996},  // the character is not cut in half
      {std::string(8995, 'x') + "\xc4\xfa", 8997},
      {std::string("a\0b", 3), 3},  // bytes go as they are
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line.size());
    std::string block = BytesOf(BuildMessageBlock(c.line));
    ASSERT_EQ(block.size(), 9000u);
    EXPECT_EQ(block.substr(0, c.kept), c.line.substr(0, c.kept));
    EXPECT_EQ(block.substr(c.kept, 2), "\r\n");
    EXPECT_TRUE(AllNul(block.substr(c.kept + 2)));
  }
}

}  // namespace
}  // namespace varnholt::decoy

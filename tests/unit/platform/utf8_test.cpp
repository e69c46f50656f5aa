// One rule for valid UTF-8: the sequence reader, and the command-line text
// that keeps what is valid and replaces each byte of what is not.
#include "platform/utf8.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/text_encoding.h"

namespace varnholt::platform {
namespace {

TEST(Utf8, ReadsOnlyValidSequences) {
  const struct {
    std::string text;
    std::size_t length;
    std::uint32_t code_point;
  } cases[] = {
      {"a", 1, 'a'},
      {std::string("\0", 1), 1, 0},
      {"\xc2\xa9", 2, 0xa9},
      {"\xe8\xbf\x99", 3, 0x8fd9},
      {"\xf0\x9f\x90\x9d", 4, 0x1f41d},
      {"\xf4\x8f\xbf\xbf", 4, 0x10ffff},
      {"", 0, 0},
      {"\x80", 0, 0},              // a continuation byte first
      {"\xc0\xaf", 0, 0},          // overlong
      {"\xe0\x80\xaf", 0, 0},      // overlong
      {"\xed\xa0\x80", 0, 0},      // a surrogate
      {"\xf4\x90\x80\x80", 0, 0},  // above U+10FFFF
      {"\xe8\xbf", 0, 0},          // cut
      {"\xe8\x41\x99", 0, 0},      // no continuation
      {"\xff", 0, 0},
  };
  for (const auto& c : cases) {
    std::uint32_t code_point = 0;
    EXPECT_EQ(Utf8SequenceAt(c.text, code_point), c.length) << c.text;
    if (c.length > 0) {
      EXPECT_EQ(code_point, c.code_point) << c.text;
    }
  }
}

TEST(Utf8, CommandLineTextStaysValid) {
  const std::string r(kUtf8Replacement);
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"log.log", "log.log"},
      {"\xe8\xbf\x99 \xf0\x9f\x90\x9d\ttab", "\xe8\xbf\x99 \xf0\x9f\x90\x9d\ttab"},
      {"\xff\xfe", r + r},
      {"cut \xe8\xbf", "cut " + r + r},
      {"overlong \xc0\xaf", "overlong " + r + r},
      {"surrogate \xed\xa0\x80", "surrogate " + r + r + r},
  };
  for (const auto& c : cases) EXPECT_EQ(CommandLineTextToUtf8(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace varnholt::platform

/*
 * Checks text translation in both directions: a decoder that takes raw bytes in pieces, and an
 * encoder that works on whole strings. Decode drives one decoder through Feed and then Finish, so
 * the table can demand the same text however the bytes are split. Further cases pin what happens
 * after Ctrl-Z and how existing CRs are stored.
 */
#include "platform/text_mode.h"

#include <gtest/gtest.h>

#include <string>

namespace varnholt::platform {
namespace {

std::string Decode(std::string_view raw, std::size_t chunk) {
  TextModeDecoder decoder;
  std::string out;
  // The loop ends early once Feed returns false. With chunk 2, "a\r\nb" goes in as "a\r" and
  // "\nb", which splits the CR LF pair.
  for (std::size_t i = 0; i < raw.size() && decoder.Feed(raw.substr(i, chunk), out); i += chunk) {
  }
  // Brings out a CR still held because no byte followed it, as in "a\r".
  decoder.Finish(out);
  return out;
}

TEST(TextModeDecoder, TranslatesLikeTheWindowsRuntime) {
  struct Case {
    std::string raw;
    std::string text;
  };
  const Case cases[] = {
      {"a\r\nb", "a\nb"},
      {"a\nb", "a\nb"},
      {"a\rb", "a\rb"},        // a lone CR stays
      {"a\r\r\nb", "a\r\nb"},  // only the CR right before LF goes
      {"a\r", "a\r"},          // a CR at the very end stays
      {"ab\x1a"
       "cd",
       "ab"},                                            // Ctrl-Z ends the text
      {"a\r\x1a\r\n", "a\r"},                            // a held CR survives Ctrl-Z
      {std::string("a\0b", 3), std::string("a\0b", 3)},  // NUL is a reader's concern
      {"", ""},
  };
  for (const auto& c : cases) {
    for (std::size_t chunk : {1u, 2u, 3u, 64u}) {
      SCOPED_TRACE(testing::Message()
                   << "raw=" << testing::PrintToString(c.raw) << " chunk=" << chunk);
      EXPECT_EQ(Decode(c.raw, chunk), c.text);
    }
  }
}

TEST(TextModeDecoder, StopsTakingInputAfterCtrlZ) {
  TextModeDecoder decoder;
  std::string out;
  EXPECT_FALSE(decoder.Feed("x\x1ay", out));
  EXPECT_FALSE(decoder.Feed("more", out));
  EXPECT_TRUE(decoder.Ended());
  EXPECT_EQ(out, "x");
}

TEST(EncodeTextMode, StoresEachLineFeedAsCrLf) {
  // A CR already before an LF gets no special treatment, so two bytes become three.
  EXPECT_EQ(EncodeTextMode("\r\nab\r\n"), "\r\r\nab\r\r\n");
  EXPECT_EQ(EncodeTextMode("a\nb"), "a\r\nb");
  EXPECT_EQ(EncodeTextMode("plain"), "plain");
  EXPECT_EQ(EncodeTextMode(""), "");
  EXPECT_EQ(EncodeTextMode("\n"), "\r\n");
  EXPECT_EQ(EncodeTextMode("\n\nx\n"), "\r\n\r\nx\r\n");
  EXPECT_EQ(EncodeTextMode(std::string("\0\n\0", 3)), std::string("\0\r\n\0", 4));
}

}  // namespace
}  // namespace varnholt::platform

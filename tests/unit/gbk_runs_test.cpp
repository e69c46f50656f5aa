#include "platform/internal/gbk_runs.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <cerrno>
#include <random>
#include <string>
#include <vector>

namespace varnholt::platform {
namespace {

// The console's conversion before runs were converted one by one: the
// whole text through iconv, '?' for each byte that does not convert. The
// run converter must give exactly this.
std::string ReferenceConvert(std::string_view in) {
  iconv_t cd = ::iconv_open("UTF-8", "GBK");
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::string(in);
  std::string out;
  out.resize(in.size() * 3 / 2 + 4);
  char* src = const_cast<char*>(in.data());
  std::size_t src_left = in.size();
  std::size_t used = 0;
  while (src_left > 0) {
    char* dst = out.data() + used;
    std::size_t dst_left = out.size() - used;
    std::size_t rc = ::iconv(cd, &src, &src_left, &dst, &dst_left);
    used = out.size() - dst_left;
    if (rc != static_cast<std::size_t>(-1)) break;
    if (errno == E2BIG) {
      out.resize(out.size() * 2);
    } else {
      out.resize(used);
      out.push_back('?');
      used = out.size();
      out.resize(used + src_left * 3 + 4);
      ++src;
      --src_left;
    }
  }
  ::iconv_close(cd);
  out.resize(used);
  return out;
}

// The system decoder, counting how often it is asked.
class CountingDecoder final : public GbkDecoder {
 public:
  bool AppendExact(std::string_view text, std::string& out) override {
    ++exact_calls;
    return system_->AppendExact(text, out);
  }
  void AppendLenient(std::string_view text, std::string& out) override {
    ++lenient_calls;
    system_->AppendLenient(text, out);
  }
  int exact_calls = 0;
  int lenient_calls = 0;

 private:
  std::unique_ptr<GbkDecoder> system_ = MakeIconvGbkDecoder();
};

std::string Convert(GbkRunConverter& runs, GbkDecoder& decoder, std::string_view text) {
  std::string out = "kept:";
  runs.Append(text, decoder, out);
  EXPECT_EQ(out.substr(0, 5), "kept:") << "what out held before is kept";
  return out.substr(5);
}

const std::string kFound = "\xb7\xa2\xcf\xd6\xc4\xbf\xb1\xea";  // 发现目标
const std::string kGone = "\xd2\xd1\xbe\xad\xb6\xcf\xbf\xaa\xc1\xac\xbd\xd3";  // 已经断开连接

TEST(GbkRunConverter, GivesTheWholeTextConversion) {
  const std::string cases[] = {
      "",
      "plain ASCII, tabs\t and\r\n line ends",
      std::string("\0\x01\x1b\x7f", 4),  // every byte below 0x80 is itself
      "\r\n" + kFound + ":192.0.2.5 \xb9\xa5\xbb\xf7\xb6\xcf\xbf\xda:23\r\n",
      "\xc4\xbf\xb1\xea:10.0.0.1" + kGone + " \xc8\xd5\xc6\xda 2026-1-2",
      kFound,                             // a run at the very end
      "\x80",                             // not a GBK byte
      "\xff" "a",                         // not a lead byte
      "ab\xb7",                           // cut: a lead byte at the end
      "\xb7\xa2\xcf",                     // cut after a whole character
      "\xb7" "a\xa2",                     // lead byte, then ASCII not a trail
      "\x81\x40",                         // second byte ASCII: one character
      "\x81\x40\x81\x40z",                // two of them
      "x\x81\x7f",                        // 0x7f is no trail byte
      "\xa1\xa1\xa1",                     // a whole character, then a cut one
      "\xaa\xa1 \xb7\xa2",                // a user-defined pair, then a good one
      "\xfe\xfe\xb7\xa2" "a\x81\x30",     // four-byte GBK18030 forms are not GBK
      std::string(200, '\xb7'),           // a long run of lead bytes
      std::string(40, 'a') + kGone + kGone + kGone + "b",  // a run too long to keep
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(testing::PrintToString(text));
    GbkRunConverter runs;
    CountingDecoder decoder;
    std::string expected = ReferenceConvert(text);
    EXPECT_EQ(Convert(runs, decoder, text), expected);
    EXPECT_EQ(Convert(runs, decoder, text), expected) << "again, from the cache";
  }
}

TEST(GbkRunConverter, MatchesOnEveryTwoByteText) {
  GbkRunConverter runs;
  CountingDecoder decoder;
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      const char text[2] = {static_cast<char>(a), static_cast<char>(b)};
      std::string_view view(text, 2);
      ASSERT_EQ(Convert(runs, decoder, view), ReferenceConvert(view)) << a << " " << b;
    }
  }
}

TEST(GbkRunConverter, MatchesOnRandomMixes) {
  // Pieces that meet in every order: labels, ASCII, cut and invalid bytes,
  // and ASCII that may be the second byte of a character.
  const std::vector<std::string> pieces = {kFound, kGone, "\xc8\xd5\xc6\xda", "a", "@", " 12:",
                                           "\x81", "\xb7", "\x80", "\xff", "\x7f", "\r\n",
                                           "\xa1\xa1", "\x81\x40"};
  std::mt19937 random(20261221);
  GbkRunConverter runs;  // one for all texts, as a console thread keeps it
  CountingDecoder decoder;
  for (int i = 0; i < 3000; ++i) {
    std::string text;
    std::size_t n = random() % 8;
    for (std::size_t k = 0; k < n; ++k) text += pieces[random() % pieces.size()];
    ASSERT_EQ(Convert(runs, decoder, text), ReferenceConvert(text)) << testing::PrintToString(text);
  }
}

TEST(GbkRunConverter, ConvertsARepeatedLabelOnce) {
  GbkRunConverter runs;
  CountingDecoder decoder;
  for (int i = 0; i < 5; ++i) {
    Convert(runs, decoder, "\r\n" + kFound + ":192.0.2." + std::to_string(i) + kGone);
  }
  EXPECT_EQ(decoder.exact_calls, 2);
  EXPECT_EQ(decoder.lenient_calls, 0);
  // More labels than the cache holds still convert right.
  std::string many;
  for (int i = 0; i < 20; ++i) many += std::string("\xb0") + static_cast<char>(0xa1 + i) + " ";
  EXPECT_EQ(Convert(runs, decoder, many), ReferenceConvert(many));
  EXPECT_EQ(Convert(runs, decoder, many), ReferenceConvert(many));
}

}  // namespace
}  // namespace varnholt::platform

#include "platform/internal/gbk_runs.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace varnholt::platform {
namespace {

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

// Known pairs: the GBK bytes of the records' labels and their UTF-8.
struct Pair {
  std::string gbk;
  std::string utf8;
};
const Pair kFound = {"\xb7\xa2\xcf\xd6\xc4\xbf\xb1\xea",  // 发现目标
                     "\xe5\x8f\x91\xe7\x8e\xb0\xe7\x9b\xae\xe6\xa0\x87"};
const Pair kTarget = {"\xc4\xbf\xb1\xea", "\xe7\x9b\xae\xe6\xa0\x87"};  // 目标
const Pair kPort = {"\xb9\xa5\xbb\xf7\xb6\xcf\xbf\xda",                 // 攻击断口
                    "\xe6\x94\xbb\xe5\x87\xbb\xe6\x96\xad\xe5\x8f\xa3"};
const Pair kGone = {"\xd2\xd1\xbe\xad\xb6\xcf\xbf\xaa\xc1\xac\xbd\xd3",  // 已经断开连接
                    "\xe5\xb7\xb2\xe7\xbb\x8f\xe6\x96\xad\xe5\xbc\x80\xe8\xbf\x9e\xe6\x8e\xa5"};
const Pair kDate = {"\xc8\xd5\xc6\xda", "\xe6\x97\xa5\xe6\x9c\x9f"};  // 日期
const std::string kSpace = "\xe3\x80\x80";  // from GBK A1A1, the wide space
const std::string kKao = "\xe4\xb8\x82";    // from GBK 8140 (丂): its trail is '@'
const std::string kFan = "\xe8\xb4\xa9";    // from GBK B7B7 (贩)

// A byte that does not convert shows as '?', and converting goes on after it.
TEST(GbkRunConverter, GivesTheKnownUtf8) {
  const Pair cases[] = {
      {"", ""},
      {"plain ASCII, tabs\t and\r\n line ends", "plain ASCII, tabs\t and\r\n line ends"},
      {std::string("\0\x01\x1b\x7f", 4), std::string("\0\x01\x1b\x7f", 4)},
      {"\r\n" + kFound.gbk + ":192.0.2.5 " + kPort.gbk + ":23\r\n",
       "\r\n" + kFound.utf8 + ":192.0.2.5 " + kPort.utf8 + ":23\r\n"},
      {kTarget.gbk + ":10.0.0.1 " + kGone.gbk + " " + kDate.gbk + " 2026-1-2",
       kTarget.utf8 + ":10.0.0.1 " + kGone.utf8 + " " + kDate.utf8 + " 2026-1-2"},
      {kFound.gbk, kFound.utf8},  // a run at the very end
      {"\x81\x40", kKao},         // the second byte is ASCII
      {"\x81\x40\x81\x40z", kKao + kKao + "z"},
      {"\xb7\x61", "\xe7\xa9\x89"},  // 穉: the trail byte is "a"
      {"\xa1\xa1", kSpace},
      {"\x80", "\xe2\x82\xac"},                          // the euro sign, as in code page 936
      {"\xff\x61", "?a"},                                // not a lead byte
      {"ab\xb7", "ab?"},                                 // cut: a lead byte at the end
      {"\xb7\xa2\xcf", kFound.utf8.substr(0, 3) + "?"},  // cut after a whole character
      {"x\x81\x7f", "x?\x7f"},                           // 0x7f is no trail byte
      {"\x81\x30\x61", "?0a"},                           // nor is a digit
      {"\xa1\xa1\xa1", kSpace + "?"},                    // a whole character, then a cut one
      {std::string(6, '\xb7'), kFan + kFan + kFan},      // a run of lead bytes pairs up
      {std::string(5, '\xb7'), kFan + kFan + "?"},       // and an odd one ends cut
      {std::string(40, 'a') + kGone.gbk + kGone.gbk + kGone.gbk + "b",  // too long to keep
       std::string(40, 'a') + kGone.utf8 + kGone.utf8 + kGone.utf8 + "b"},
  };
  for (const Pair& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.gbk));
    GbkRunConverter runs;
    CountingDecoder decoder;
    EXPECT_EQ(Convert(runs, decoder, c.gbk), c.utf8);
    EXPECT_EQ(Convert(runs, decoder, c.gbk), c.utf8) << "again, from the cache";
  }
}

TEST(GbkRunConverter, GivesTheKnownUtf8OfRandomMixes) {
  // Pieces whose conversion does not depend on their neighbours, met in
  // every order by one converter, as a console thread keeps it; a cut
  // character may end the text.
  const std::vector<Pair> pieces = {kFound,
                                    kGone,
                                    kDate,
                                    {"a", "a"},
                                    {"@", "@"},
                                    {" 12:", " 12:"},
                                    {"\xff", "?"},
                                    {"\x7f", "\x7f"},
                                    {"\r\n", "\r\n"},
                                    {"\xa1\xa1", kSpace},
                                    {"\x81\x40", kKao}};
  std::mt19937 random(20261221);
  GbkRunConverter runs;
  CountingDecoder decoder;
  for (int i = 0; i < 3000; ++i) {
    Pair text;
    std::size_t n = random() % 8;
    for (std::size_t k = 0; k < n; ++k) {
      const Pair& piece = pieces[random() % pieces.size()];
      text.gbk += piece.gbk;
      text.utf8 += piece.utf8;
    }
    if (random() % 4 == 0) {
      text.gbk += "\xb7";
      text.utf8 += "?";
    }
    ASSERT_EQ(Convert(runs, decoder, text.gbk), text.utf8) << testing::PrintToString(text.gbk);
  }
}

// Whatever the bytes, the runs give what the decoder gives for the whole
// text at once.
TEST(GbkRunConverter, AgreesWithTheWholeTextOnEveryTwoByteText) {
  GbkRunConverter runs;
  CountingDecoder decoder;
  auto system = MakeIconvGbkDecoder();
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      const char text[2] = {static_cast<char>(a), static_cast<char>(b)};
      std::string_view view(text, 2);
      std::string whole;
      system->AppendLenient(view, whole);
      ASSERT_EQ(Convert(runs, decoder, view), whole) << a << " " << b;
    }
  }
}

TEST(GbkRunConverter, ConvertsARepeatedLabelOnce) {
  GbkRunConverter runs;
  CountingDecoder decoder;
  for (int i = 0; i < 5; ++i) {
    Convert(runs, decoder, "\r\n" + kFound.gbk + ":192.0.2." + std::to_string(i) + kGone.gbk);
  }
  EXPECT_EQ(decoder.exact_calls, 2);
  EXPECT_EQ(decoder.lenient_calls, 0);
  // More labels than the cache holds still convert right: GBK B0A1 to B0B4,
  // 啊阿埃挨哎唉哀皑癌蔼矮艾碍爱隘鞍氨安俺按.
  std::string many;
  for (int i = 0; i < 20; ++i) many += std::string("\xb0") + static_cast<char>(0xa1 + i) + " ";
  const std::string expected =
      "\xe5\x95\x8a \xe9\x98\xbf \xe5\x9f\x83 \xe6\x8c\xa8 \xe5\x93\x8e \xe5\x94\x89 \xe5\x93\x80 "
      "\xe7\x9a\x91 \xe7\x99\x8c \xe8\x94\xbc \xe7\x9f\xae \xe8\x89\xbe \xe7\xa2\x8d \xe7\x88\xb1 "
      "\xe9\x9a\x98 \xe9\x9e\x8d \xe6\xb0\xa8 \xe5\xae\x89 \xe4\xbf\xba \xe6\x8c\x89 ";
  EXPECT_EQ(Convert(runs, decoder, many), expected);
  EXPECT_EQ(Convert(runs, decoder, many), expected);
}

}  // namespace
}  // namespace varnholt::platform

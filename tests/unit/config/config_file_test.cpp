#include "config/config_file.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "platform/text_mode.h"

namespace varnholt::config {
namespace {

// 26 characters of filler with the console flag at 11 and the alarm at 19.
std::string Head(char console, char alarm) {
  std::string head(26, '.');
  head[11] = console;
  head[19] = alarm;
  return head;
}

// What the start-up reader sees for raw file bytes.
StartupConfig FromFile(std::string_view raw) {
  platform::TextModeDecoder decoder;
  std::string text;
  decoder.Feed(raw, text);
  decoder.Finish(text);
  return ParseStartupConfig(ConfigText(text, kStartupTextLimit));
}

TEST(SplitPortList, FollowsTheDashRules) {
  struct Case {
    std::string list;
    PortList ports;
  };
  const Case cases[] = {
      {"21-23-80-", {21, 23, 80}},
      {"21-23-80", {21, 23}},  // the entry after the last dash is no port
      {"21--80-", {21}},       // an empty entry ends the list
      {"-21-", {}},
      {"", {}},
      {" 80-", {80}},
      {"\n80-", {80}},
      {"80x-", {80}},
      {"abc-", {0}},
      {"+7-", {7}},
      {"-", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    EXPECT_EQ(SplitPortList(c.list), c.ports);
  }
}

TEST(AtoiWrapping, MatchesAtoiAndKeepsTheLowBitsOnOverflow) {
  struct Case {
    std::string text;
    int value;
  };
  const Case cases[] = {
      {"80", 80},
      {"  \t42", 42},
      {"-5", -5},
      {"+", 0},
      {"x1", 0},
      {"65616", 65616},
      {"2147483647", INT_MAX},
      {"2147483648", INT_MIN},  // wraps, no undefined behaviour
      {"4294967376", 80},       // 2^32 + 80
      {"99999999999999999999999", -159383553},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(AtoiWrapping(c.text), c.value);
  }
  // Whatever the wrap, a listener takes the low 16 bits of the digits.
  EXPECT_EQ(static_cast<unsigned>(AtoiWrapping("4294967376")) & 0xffffu, 80u);
}

TEST(ParseStartupConfig, ReadsFlagsAndPortsByPosition) {
  struct Case {
    std::string raw;
    bool hide;
    PortList ports;
  };
  const Case cases[] = {
      {Head('0', '1') + "21-23-80-", true, {21, 23, 80}},
      {Head('1', '1') + "21-23-80-", false, {21, 23, 80}},
      {Head('0', '0'), true, {}},               // 26 characters: no list
      {std::string("...........0"), true, {}},  // just long enough for the flag
      {std::string("..........."), false, {}},  // too short for the flag
      {"", false, {}},                          // an empty file reads as "0"
      {std::string(11, '.') + "\r\n" + std::string(14, '.') + "80-", false, {80}},
      // CR LF counts once: the line end sits at position 11, the list at 26.
      {std::string(11, '.') + "\r\n0" + std::string(13, '.') + "80-", false, {80}},
      {Head('0', '0').substr(0, 20) + std::string("\0", 1) + "......21-", true, {}},
      {Head('1', '0') + "65616-", false, {65616}},
      {Head('1', '0') + "21-\x1a"
                        "23-",
       false,
       {21}},  // Ctrl-Z ends the text
      {Head('1', '0') + "21-\n23-\r\n80-", false, {21, 23, 80}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.raw));
    StartupConfig config = FromFile(c.raw);
    EXPECT_EQ(config.hide_console, c.hide);
    EXPECT_EQ(config.ports, c.ports);
  }
}

TEST(ConfigText, KeepsWithinTheReadersLimits) {
  std::string list;
  while (list.size() < 600) list += "1-";
  StartupConfig config = ParseStartupConfig(ConfigText(Head('1', '0') + list, kStartupTextLimit));
  // 500 characters: 26 of head, then 237 whole entries of "1-".
  EXPECT_EQ(config.ports.size(), 237u);
  EXPECT_EQ(ConfigText(std::string(40, 'x'), kAlarmTextLimit).size(), kAlarmTextLimit);
  EXPECT_EQ(ConfigText("", kAlarmTextLimit), "0");
  EXPECT_EQ(ConfigText(std::string("\0abc", 4), kAlarmTextLimit), "");
}

TEST(ParseAlarmFlag, RingsOnlyForOneAtPosition19) {
  EXPECT_TRUE(ParseAlarmFlag(Head('1', '1')));
  EXPECT_FALSE(ParseAlarmFlag(Head('1', '0')));
  EXPECT_FALSE(ParseAlarmFlag(Head('1', '1').substr(0, 19)));
  EXPECT_TRUE(ParseAlarmFlag(Head('1', '1').substr(0, 20)));
  EXPECT_FALSE(ParseAlarmFlag("0"));
}

}  // namespace
}  // namespace varnholt::config

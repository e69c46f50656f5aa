// RFC 5424 messages and destination parsing of the network sinks.
#include "export/forms/syslog_message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "export/sinks/destination.h"

namespace varnholt::exporter {
namespace {

TEST(SyslogMessage, HeaderCarriesPriorityTimeSensorAndKind) {
  struct Case {
    SinkMessage message;
    std::string expected;
  };
  const Case cases[] = {
      {{"connect", "2026-12-21T02:16:39+08:00", R"({"a":1})"},
       R"(<37>1 2026-12-21T02:16:39+08:00 sensor-7 varnholt - connect - {"a":1})"},
      {{"disconnect", "2026-12-21T02:16:40Z", "x,y"},
       "<38>1 2026-12-21T02:16:40Z sensor-7 varnholt - disconnect - x,y"},
      // A scan's action is its kind; an IPv6 source's colons are body.
      {{"scan", "2026-12-21T02:16:39+08:00", "CEF:0|x|c6a2=2001:db8::2"},
       "<38>1 2026-12-21T02:16:39+08:00 sensor-7 varnholt - scan - CEF:0|x|c6a2=2001:db8::2"},
      {{"scan-noise", "2026-12-21T02:16:39+08:00", "n"},
       "<38>1 2026-12-21T02:16:39+08:00 sensor-7 varnholt - scan-noise - n"},
      // A broken timestamp or kind is sent as unknown, never as a header
      // that would shift the fields after it.
      {{"connect", "2026-12-21 02:16:39", "m"}, "<37>1 - sensor-7 varnholt - connect - m"},
      {{"", "", ""}, "<38>1 - sensor-7 varnholt - - - "},
      {{"con nect", "t\n", "m"}, "<38>1 - sensor-7 varnholt - - - m"},
  };
  for (const Case& c : cases) {
    std::string out = "kept:";
    AppendSyslogMessage(out, c.message, "sensor-7");
    EXPECT_EQ(out, "kept:" + c.expected);
  }
}

TEST(SyslogMessage, AnEventsOwnHostnameGoesInPlaceOfTheSinks) {
  SinkMessage message{"connect", "2026-12-21T02:16:39+08:00", "m", "sensor-9"};
  std::string out;
  AppendSyslogMessage(out, message, "collector-1");
  EXPECT_EQ(out, "<37>1 2026-12-21T02:16:39+08:00 sensor-9 varnholt - connect - m");
}

TEST(SyslogMessage, BodyBytesGoUnchanged) {
  // UTF-8, a space at the end and bytes a header may not hold are all MSG.
  std::string body = "{\"message\":\"\xe5\x8f\x91\xe7\x8e\xb0 \\r\\n\"} \x01";
  std::string out;
  AppendSyslogMessage(out, {"connect", "2026-01-01T00:00:00+00:00", body}, "h");
  ASSERT_GE(out.size(), body.size());
  EXPECT_EQ(out.substr(out.size() - body.size()), body);
  EXPECT_EQ(out.find('\xef'), std::string::npos) << "no BOM";
}

TEST(SyslogHostname, SanitisedToPrintableAsciiAndBounded) {
  EXPECT_EQ(SyslogHostname("sensor-7.example"), "sensor-7.example");
  EXPECT_EQ(SyslogHostname(""), "-");
  EXPECT_EQ(SyslogHostname("two words"), "two_words");
  EXPECT_EQ(SyslogHostname(std::string("a\0b\x7f\xe5", 5)), "a_b__");
  EXPECT_EQ(SyslogHostname(std::string(300, 'h')), std::string(255, 'h'));
}

TEST(OctetCount, CountsBytesNotCharacters) {
  std::string out;
  AppendOctetCount(out, std::string("\xe5\x8f\x91").size());
  EXPECT_EQ(out, "3 ");
  out.clear();
  AppendOctetCount(out, 0);
  EXPECT_EQ(out, "0 ");
}

}  // namespace
}  // namespace varnholt::exporter

// One cleaning rule for the sensor's name, whatever its source, and what
// the formats make of a name that needed it.
#include "records/sensor_name.h"

#include <gtest/gtest.h>

#include <string>

#include "export/forms/formats.h"
#include "export/forms/syslog_message.h"

namespace varnholt::records {
namespace {

using exporter::AppendSyslogMessage;
using exporter::EventFormatter;
using exporter::Format;
using exporter::LoadMessageTexts;
using exporter::MessageTexts;
using exporter::SyslogHostname;

const std::string kR = "\xef\xbf\xbd";  // U+FFFD

TEST(SensorName, KeepsValidTextAndReplacesBadBytesAndControls) {
  // Broken UTF-8 gets one replacement for each byte, so the four bytes of "beyond" give four. A
  // control character gets one as a whole: C2 85 is valid UTF-8 for a control and gives a single
  // replacement. Quotes, backslashes, commas and bars stay, since escaping them depends on the
  // output format.
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"dmz-1.example.org", "dmz-1.example.org"},
      {"sensor \"one\", \\ = |", "sensor \"one\", \\ = |"},
      {"\xe8\xbf\x99\xe9\x87\x8c \xf0\x9f\x90\x9d", "\xe8\xbf\x99\xe9\x87\x8c \xf0\x9f\x90\x9d"},
      {"a\tb\x1b[31mc\x07"
       "d",
       "a" + kR + "b" + kR + "[31mc" + kR + "d"},
      {"line\r\nbreak", "line" + kR + kR + "break"},
      {std::string("nul\0x", 5), "nul" + kR + "x"},
      {"del\x7f c1\xc2\x85", "del" + kR + " c1" + kR},
      {"\xff\xfe", kR + kR},
      {"cut \xe8\xbf", "cut " + kR + kR},
      {"overlong \xc0\xaf \xe0\x80\xaf", "overlong " + kR + kR + " " + kR + kR + kR},
      {"surrogate \xed\xa0\x80", "surrogate " + kR + kR + kR},
      {"beyond \xf4\x90\x80\x80", "beyond " + kR + kR + kR + kR},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanSensorName(c.in), c.out) << c.in;
}

TEST(SensorName, ACleanedNameLeavesNoControlByteInAnyForm) {
  std::optional<MessageTexts> texts = LoadMessageTexts();
  ASSERT_TRUE(texts);
  // Mixes what cleaning replaces (ESC, tab, BEL, a bad byte, LF) with the separators it keeps,
  // which the formats then have to cope with.
  const std::string sensor = CleanSensorName("h\x1b\t\x07\xff\"o,s|t=\n");
  Record record;
  record.address = {192, 0, 2, 1};
  record.port = 23;
  record.time = {2026, 1, 5, 7, 3, 9};
  EventTime time = MakeEventTime(record.time, 1767596589);
  for (Format format : {Format::kJsonLines, Format::kCsv, Format::kCef}) {
    EventFormatter formatter(format, *texts, sensor, "log.log");
    std::string line;
    formatter.Append(record, time, line);
    for (char c : line) {
      auto u = static_cast<unsigned char>(c);
      // This covers the whole line, so it also requires that Append() adds no line end of its own.
      EXPECT_TRUE(u >= 0x20 && u != 0x7f) << static_cast<int>(format) << ": " << line;
    }
    // Cleaning leaves valid text without controls unchanged, so equality here serves as a UTF-8
    // check on the finished line.
    EXPECT_EQ(CleanSensorName(line), line) << "valid UTF-8: " << line;
  }
  std::string message;
  AppendSyslogMessage(message, {"connect", time.Text(), "body"}, SyslogHostname(sensor));
  EXPECT_EQ(message.find_first_of("\x1b\t\x07\n"), std::string::npos) << message;
}

}  // namespace
}  // namespace varnholt::records

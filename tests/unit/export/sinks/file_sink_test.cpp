/*
 * Runs FileSink against real files and compares every byte it leaves behind. A test writes the
 * starting contents to a scratch file, opens a sink on it, delivers a few bodies and reads the
 * file back once the sink is gone. The cases turn on what the file held before: nothing, whole
 * lines, a line cut off part way, or text from another program. The last test opens a path whose
 * directory does not exist.
 */
#include "export/sinks/file_sink.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace varnholt::exporter {
namespace {

// A scratch file named by the test: ctest runs the tests side by side.
std::string ScratchFile(const std::string& contents) {
  // All cases of one test get the same path, so each must be finished with its file before the
  // next starts. Removing it first clears what an aborted run left.
  std::string name = testing::TempDir() + "export_file_sink_test_" +
                     testing::UnitTest::GetInstance()->current_test_info()->name();
  std::remove(name.c_str());
  // Empty contents create no file at all, so such a case also checks that opening the sink creates
  // it.
  if (!contents.empty()) std::ofstream(name, std::ios::binary) << contents;
  return name;
}

std::string Contents(const std::string& name) {
  // Binary mode keeps \r\n as two bytes on every platform, which the exact comparisons rely on.
  std::ifstream in(name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The timestamp is left empty because the expected files hold only the body and the line end.
std::size_t DeliverLines(FileSink& sink, const std::vector<std::string>& bodies) {
  std::vector<SinkMessage> messages;
  for (const std::string& body : bodies) messages.push_back({"connect", "", body});
  varnholt::exporter::NoDeliveryControl control;
  return sink.Deliver(messages, control);
}

TEST(FileSink, AppendsLinesAndWritesTheHeaderOnlyIntoAnEmptyFile) {
  struct Case {
    std::string before;
    std::string after;
  };
  // The second file does not start with h,1 and still gets no header: what counts is that it is
  // not empty, not what its first line says.
  const Case cases[] = {
      {"", "h,1\r\na\r\nb\r\n"},
      {"x\r\n", "x\r\na\r\nb\r\n"},
  };
  for (const Case& c : cases) {
    std::string name = ScratchFile(c.before);
    {
      // The inner block destroys the sink before the file is read back and removed.
      FileSink sink(name, "\r\n", "h,1", {Format::kCsv, 100});
      ASSERT_TRUE(sink.Open()) << sink.Error();
      EXPECT_EQ(DeliverLines(sink, {"a", "b"}), 2u);
      EXPECT_TRUE(sink.Sync());
    }
    EXPECT_EQ(Contents(name), c.after);
    std::remove(name.c_str());
  }
}

// An unterminated last line is removed only if it starts as a line of ours in that format and is
// not too long; otherwise it stays and gets a line end, so our line never joins it. Sharing CEF:0|
// is not enough: the Varnholt line goes, the Other line stays.
TEST(FileSink, RemovesOnlyALineOfOursThatAKilledRunLeftCutOff) {
  const std::string csv_header = "timestamp,action,source_ip,destination_port,sensor,offset";
  const std::string json = "{\"@timestamp\":\"2026-01-05T07:03:09+01:00\",\"a\":1}\n";
  const std::string row = "2026-01-05T07:03:09+01:00,connect,192.0.2.1,23,s,0\r\n";
  // In CSV a line end may sit inside quotes, so a file ending in "sen and a newline still ends in
  // a cut row. The cut has to go back to the start of that row, not to the last newline.
  const struct {
    const char* name;
    Format format;
    std::string before;
    std::string kept;  // what stays before our line
  } cases[] = {
      {"a cut line of ours", Format::kJsonLines, json + "{\"@timestamp\":\"2026-01", json},
      {"cut inside its first bytes", Format::kJsonLines, json + "{\"@ti", json},
      {"the whole file a cut line of ours", Format::kJsonLines, "{\"@timestamp\":\"20", ""},
      {"a whole file", Format::kJsonLines, json, json},
      {"a foreign unterminated line with a line end before it", Format::kJsonLines,
       "header\nsomeone else", "header\nsomeone else\n"},
      {"a foreign line with no line end near it", Format::kJsonLines, std::string(5000, 'z'),
       std::string(5000, 'z') + "\n"},
      {"begins as ours but is longer than any line of ours", Format::kJsonLines,
       "x\n{\"@timestamp\":\"" + std::string(300, 'y'),
       "x\n{\"@timestamp\":\"" + std::string(300, 'y') + "\n"},
      {"a cut CEF line", Format::kCef, "CEF:0|Varnholt|Varnholt|1.0|connect|Conn", ""},
      {"someone's CEF line", Format::kCef, "CEF:0|Other|x", "CEF:0|Other|x\n"},
      {"a cut CSV row", Format::kCsv, csv_header + "\r\n" + row + "2026-01-05T07:0",
       csv_header + "\r\n" + row},
      {"a CSV row cut after a quoted newline", Format::kCsv,
       csv_header + "\r\n" + row + "2026-01-05T07:03:09+01:00,connect,192.0.2.1,23,\"sen\n",
       csv_header + "\r\n" + row},
      {"a CSV row cut further after a quoted newline", Format::kCsv,
       csv_header + "\r\n2026-01-05T07:03:09+01:00,connect,192.0.2.1,23,\"sen\nsor\",1",
       csv_header + "\r\n"},
      {"whole CSV rows with a quoted newline", Format::kCsv,
       csv_header + "\r\n2026-01-05T07:03:09+01:00,connect,192.0.2.1,23,\"sen\nsor\",1\r\n",
       csv_header + "\r\n2026-01-05T07:03:09+01:00,connect,192.0.2.1,23,\"sen\nsor\",1\r\n"},
      {"a cut CSV header", Format::kCsv, "timestamp,act", ""},
  };
  for (const auto& c : cases) {
    std::string name = ScratchFile(c.before);
    bool csv = c.format == Format::kCsv;
    {
      // With 200 given here, the 315 bytes of the timestamp start plus 300 y are too long to be
      // ours and are kept.
      FileSink sink(name, csv ? "\r\n" : "\n", csv ? csv_header : "", {c.format, 200});
      ASSERT_TRUE(sink.Open()) << c.name;
      EXPECT_EQ(DeliverLines(sink, {"ours"}), 1u) << c.name;
    }
    // When the cut leaves a CSV file empty, the header is written anew: timestamp,act becomes the
    // full header and then our line.
    std::string header = csv && c.kept.empty() ? csv_header + "\r\n" : "";
    EXPECT_EQ(Contents(name), c.kept + header + (csv ? "ours\r\n" : "ours\n")) << c.name;
    std::remove(name.c_str());
  }
}

TEST(FileSink, SaysWhyWhenTheFileCannotBeOpened) {
  FileSink sink(testing::TempDir() + "no/such/dir/events.jsonl", "\n", "", {});
  EXPECT_FALSE(sink.Open());
  EXPECT_NE(sink.Error().find("cannot open"), std::string::npos);
  // Delivering to a sink that failed to open counts nothing.
  EXPECT_EQ(DeliverLines(sink, {"a"}), 0u);
}

}  // namespace
}  // namespace varnholt::exporter

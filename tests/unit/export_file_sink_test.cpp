/*
 * Runs the file sink against real scratch files and compares their bytes afterwards. Each test
 * prepares a file, opens a sink on it, delivers lines and reads the result once the sink is
 * destroyed. Together they fix how opening treats what is already there: an empty file gets the
 * header, a cut last line is removed, and foreign content is kept.
 */
#include "export/file_sink.h"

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
  // The name comes from the running test, so this may only be called inside one; a second call in
  // the same test gives the same file.
  std::string name = testing::TempDir() + "export_file_sink_test_" +
                     testing::UnitTest::GetInstance()->current_test_info()->name();
  std::remove(name.c_str());
  // Empty contents create no file at all, which leaves that to the sink. Binary mode keeps "\r\n"
  // as written.
  if (!contents.empty()) std::ofstream(name, std::ios::binary) << contents;
  return name;
}

std::string Contents(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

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
  const Case cases[] = {
      {"", "h,1\r\na\r\nb\r\n"},
      {"x\r\n", "x\r\na\r\nb\r\n"},
  };
  for (const Case& c : cases) {
    std::string name = ScratchFile(c.before);
    {
      // The sink lives in a block of its own, so it is gone before the file is read back.
      FileSink sink(name, "\r\n", "h,1");
      ASSERT_TRUE(sink.Open()) << sink.Error();
      EXPECT_EQ(DeliverLines(sink, {"a", "b"}), 2u);
      EXPECT_TRUE(sink.Sync());
    }
    EXPECT_EQ(Contents(name), c.after);
    std::remove(name.c_str());
  }
}

// Only the bytes after the last line end go: {"cut is dropped and the whole line before it stays,
// so the new line cannot be glued to half a record.
TEST(FileSink, RemovesALineThatAKilledRunLeftCutOff) {
  std::string name = ScratchFile("{\"whole\":1}\n{\"cut");
  {
    FileSink sink(name, "\n", "");
    ASSERT_TRUE(sink.Open());
    EXPECT_EQ(DeliverLines(sink, {"{\"again\":2}"}), 1u);
  }
  EXPECT_EQ(Contents(name), "{\"whole\":1}\n{\"again\":2}\n");
  // A file that is not ours (no line end anywhere near its end) keeps its
  // bytes; our lines start on a line of their own.
  std::string foreign(5000, 'z');
  name = ScratchFile(foreign);
  {
    FileSink sink(name, "\n", "");
    ASSERT_TRUE(sink.Open());
    EXPECT_EQ(DeliverLines(sink, {"{}"}), 1u);
  }
  EXPECT_EQ(Contents(name), foreign + "\n{}\n");
  std::remove(name.c_str());
}

TEST(FileSink, SaysWhyWhenTheFileCannotBeOpened) {
  FileSink sink(testing::TempDir() + "no/such/dir/events.jsonl", "\n", "");
  EXPECT_FALSE(sink.Open());
  EXPECT_NE(sink.Error().find("cannot open"), std::string::npos);
  // Delivering after a failed open is allowed and counts nothing as delivered.
  EXPECT_EQ(DeliverLines(sink, {"a"}), 0u);
}

}  // namespace
}  // namespace varnholt::exporter

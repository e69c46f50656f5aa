// The platform's file calls: each failure names its file exactly once and
// ends with the system's reason, so that no caller has to name it again;
// and the exporter's read of an open file.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "export/follow/cursor.h"
#include "export/follow/read_position.h"
#include "platform/atomic_file.h"
#include "platform/directory.h"
#include "platform/file_identity.h"
#include "platform/files.h"
#include "platform/output_file.h"
#include "platform/positioned_file.h"

namespace varnholt {
namespace {

// Counts overlapping matches too, as the search goes on one character after each hit: "aa" is
// found twice in "aaa".
std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(FileCalls, FailuresNameTheirFileOnce) {
  // Nothing here makes the folder in this path, so the calls that would create a file fail as well
  // and leave nothing to remove.
  const std::string missing = testing::TempDir() + "reading_calls_test_missing/none";
  const std::string directory = testing::TempDir();
  // Empty when the call succeeded.
  auto reason = [](const auto& result) { return result.ok() ? std::string() : result.error(); };
  struct Case {
    const char* what;
    std::string reason;
    const std::string& name;
  };
  // The calls all run while this array is built, before the first check; name only refers to one
  // of the two strings above, which must outlive it.
  const Case cases[] = {
      {"open a missing file", reason(platform::PositionedFile::Open(missing.c_str())), missing},
      {"open a directory", reason(platform::PositionedFile::Open(directory.c_str())), directory},
      {"query a missing file", reason(platform::QueryRegularFile(missing.c_str())), missing},
      {"query a directory", reason(platform::QueryRegularFile(directory.c_str())), directory},
      {"list a missing directory", reason(platform::DirectoryEntries(missing.c_str())), missing},
      {"read a missing text", reason(platform::TextReader::Open(missing.c_str())), missing},
      {"read a directory as text", reason(platform::TextReader::Open(directory.c_str())),
       directory},
      {"read a directory whole", reason(platform::ReadSmallFile(directory.c_str(), 10)), directory},
      {"append to a missing folder", reason(platform::AppendFile::Open(missing.c_str())), missing},
      {"write into a missing folder", reason(platform::OutputFile::OpenAppend(missing.c_str())),
       missing},
      // Named as the temporary file beside it, which is what could not be made.
      {"replace in a missing folder", reason(platform::ReplaceFileAtomically(missing.c_str(), "x")),
       missing},
      {"open LOG", reason(exporter::OpenLogFile(missing)), missing},
      {"load a cursor from a directory", reason(exporter::LoadCursor(directory)), directory},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A call that succeeds has an empty reason, where the name is found 0 times, so this fails for
    // it too. A name added by both a call and its caller would count 2.
    EXPECT_EQ(Count(c.reason, c.name), 1u) << c.reason;
    EXPECT_NE(c.reason.rfind(": "), std::string::npos) << c.reason;
  }
  // The call's own words, in lower case, not the system's "Is a directory"; the two below end with
  // the system's text for ENOENT.
  EXPECT_EQ(reason(platform::PositionedFile::Open(directory.c_str())),
            directory + ": is a directory");
  EXPECT_EQ(reason(platform::AppendFile::Open(missing.c_str())),
            missing + ": cannot open: No such file or directory");
  // The temporary file's name starts with missing, so the count above finds it once here too.
  EXPECT_EQ(reason(platform::ReplaceFileAtomically(missing.c_str(), "x")),
            "cannot create " + missing + ".tmp: No such file or directory");
}

TEST(FileCalls, AParsedFileThatIsNoCursorIsNamedOnce) {
  const std::string name = testing::TempDir() + "reading_calls_test_cursor";
  // The unnamed stream is destroyed at the end of this statement, so the text is written and the
  // file closed before LoadCursor opens it.
  std::ofstream(name, std::ios::binary | std::ios::trunc) << "{not json";
  platform::Result<std::optional<exporter::Cursor>> cursor = exporter::LoadCursor(name);
  ASSERT_FALSE(cursor.ok());
  EXPECT_EQ(cursor.error(), name + " is not usable (not JSON)");
  std::remove(name.c_str());
}

TEST(ReadingCalls, AnOpenFileReadsAtOffsetsAndTellsItsStatus) {
  const std::string name = testing::TempDir() + "export_platform_test_file";
  std::ofstream(name, std::ios::binary | std::ios::trunc) << "0123456789";
  platform::Result<exporter::OpenedFile> opened = exporter::OpenLogFile(name);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->status.size, 10u);
  char buffer[8] = {};
  // Only 4 of the 10 bytes lie past offset 6, so the buffer of 8 is filled in part: n is 4, and
  // that is no error.
  platform::Result<std::size_t> n = opened->file.ReadAt(6, buffer, sizeof buffer);
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(std::string(buffer, *n), "6789");
  // On POSIX this takes away the name while the open descriptor keeps the file, so the status
  // below cannot come from a lookup by name.
  std::remove(name.c_str());
  // Still the file it opened.
  platform::Result<platform::FileStatus> status = opened->file.Status();
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->identity, opened->status.identity);
}

}  // namespace
}  // namespace varnholt

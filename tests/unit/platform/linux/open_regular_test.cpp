// The watcher's records file: a regular file is opened for appending, and
// whatever else stands in its place is refused with its reason, never
// written through.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/files.h"

namespace varnholt::platform {
namespace {

class OpenRegular : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/varnholt-open-regular-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    for (const char* name : {"/file", "/link", "/fifo", "/dangling"})
      ::unlink((dir_ + name).c_str());
    ::rmdir((dir_ + "/dir").c_str());
    ::rmdir(dir_.c_str());
  }
  std::string dir_;
};

TEST_F(OpenRegular, ARegularFileIsAppendedAndAnythingElseRefused) {
  const std::string file = dir_ + "/file", link = dir_ + "/link", fifo = dir_ + "/fifo",
                    dangling = dir_ + "/dangling", dir = dir_ + "/dir";
  {
    Result<AppendFile> out = AppendFile::OpenRegular(file.c_str());
    ASSERT_TRUE(out) << out.error();
    ASSERT_TRUE(out->AppendStored("one\n"));
    ASSERT_TRUE(out->Close());
  }
  ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
  ASSERT_EQ(::symlink((dir_ + "/nowhere").c_str(), dangling.c_str()), 0);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  const struct {
    const std::string* name;
    const char* reason;
  } refused[] = {{&link, "a symbolic link"},
                 {&dangling, "a symbolic link"},
                 {&fifo, "not a regular file"},
                 {&dir, "cannot open"}};
  for (const auto& r : refused) {
    Result<AppendFile> out = AppendFile::OpenRegular(r.name->c_str());
    ASSERT_FALSE(out) << *r.name;
    EXPECT_NE(out.error().find(r.reason), std::string::npos) << out.error();
    EXPECT_EQ(out.error().find('\n'), std::string::npos);
  }
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 4) << "nothing written through the link";
  EXPECT_NE(::lstat((dir_ + "/nowhere").c_str(), &st), 0) << "no file made at the link's target";
}

}  // namespace
}  // namespace varnholt::platform

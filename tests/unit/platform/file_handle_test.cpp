/*
 * Checks who closes a descriptor: pipe ends go into handles, and fcntl then tells whether each
 * number is still open. Ownership follows moves and assignment, a borrowed end stays open, and
 * Close reports a failure in words. Each test makes its Pipe before its handles, so they are
 * destroyed first and it closes only what they left open.
 */
#include "platform/file_handle.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <utility>

namespace varnholt::platform {
namespace {

// A number that was closed and given out again also reads as open, so a test must open nothing
// between a close and its check.
bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Two descriptors of a pipe, closed at the end of the test unless a handle
// took them.
struct Pipe {
  Pipe() { EXPECT_EQ(::pipe(fds), 0); }
  ~Pipe() {
    for (int fd : fds) {
      if (IsOpen(fd)) ::close(fd);
    }
  }
  int fds[2] = {-1, -1};
};

TEST(FileHandle, ClosesWhatItOwnsExactlyOnceAndNeverWhatItBorrows) {
  Pipe pipe;
  {
    FileHandle owned(pipe.fds[0]);
    FileHandle borrowed = FileHandle::Borrow(pipe.fds[1]);
    FileHandle moved = std::move(owned);
    EXPECT_FALSE(owned.Valid());
    EXPECT_EQ(moved.Native(), pipe.fds[0]);
    EXPECT_TRUE(IsOpen(pipe.fds[0])) << "a move closes nothing";
  }
  EXPECT_FALSE(IsOpen(pipe.fds[0])) << "the owner closed it";
  EXPECT_TRUE(IsOpen(pipe.fds[1])) << "a borrowed handle is only let go of";
}

TEST(FileHandle, AssigningClosesTheHandleItHeld) {
  Pipe pipe;
  FileHandle a(pipe.fds[0]);
  FileHandle b(pipe.fds[1]);
  a = std::move(b);
  EXPECT_FALSE(IsOpen(pipe.fds[0]));
  EXPECT_EQ(a.Native(), pipe.fds[1]);
  EXPECT_TRUE(a.Close().ok());
  EXPECT_FALSE(IsOpen(pipe.fds[1]));
  EXPECT_FALSE(a.Valid());
  EXPECT_TRUE(a.Close().ok()) << "closing again has nothing to do";
}

TEST(FileHandle, AFailedCloseSaysWhy) {
  Pipe pipe;
  FileHandle handle(pipe.fds[0]);
  ::close(pipe.fds[0]);  // behind the handle's back
  Status closed = handle.Close();
  EXPECT_FALSE(closed.ok());
  EXPECT_EQ(closed.error(), "cannot close: Bad file descriptor");
}

}  // namespace
}  // namespace varnholt::platform

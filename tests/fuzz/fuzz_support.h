// Helpers shared by the fuzz targets: a failure that libFuzzer records as a
// crash, a scratch directory for the files the readers open, a reference
// text-mode translation written the plain way, and cheap pseudo-random
// numbers drawn from the input itself so that every run is reproducible.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace varnholt::fuzz {

[[noreturn]] inline void Fail(const char* file, int line, const char* what) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
  std::abort();
}

#define FUZZ_CHECK(cond) ((cond) ? (void)0 : ::varnholt::fuzz::Fail(__FILE__, __LINE__, #cond))

// A directory of this process's own, in memory where the machine has
// /dev/shm (a file rewritten thousands of times a second costs disk
// flushes elsewhere), removed at a normal exit.
// Crash artifacts never land here: the targets keep the current directory
// where libFuzzer was started, except around the one call that needs it.
class ScratchDir {
 public:
  static ScratchDir& Get() {
    static ScratchDir dir;
    return dir;
  }
  const std::string& path() const { return path_; }
  std::string File(const char* name) const { return path_ + "/" + name; }

 private:
  ScratchDir() {
    const char* base = std::getenv("TMPDIR");
    if (base == nullptr || *base == '\0')
      base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string name = std::string(base) + "/varnholt-fuzz-XXXXXX";
    if (::mkdtemp(name.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    path_ = name;
  }
  ~ScratchDir() {
    for (const char* name : {"config.ini", "Message.ini"}) ::unlink(File(name).c_str());
    ::rmdir(path_.c_str());
  }
  std::string path_;
};

// Replaces the file's content with data. Overwritten, then cut to size:
// ext4 flushes a file to disk on close after it was truncated to zero.
inline void WriteWholeFile(const std::string& path, const std::uint8_t* data, std::size_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) Fail(__FILE__, __LINE__, "cannot create the scratch file");
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(done));
    if (n <= 0) Fail(__FILE__, __LINE__, "cannot write the scratch file");
    done += static_cast<std::size_t>(n);
  }
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    Fail(__FILE__, __LINE__, "cannot cut the scratch file");
  }
  ::close(fd);
}

// Text-mode reading as the Windows runtime does it, over the whole input at
// once: CR LF is one LF, Ctrl-Z ends the text, every other byte stays.
inline std::string ReferenceDecode(std::string_view raw) {
  std::string text;
  for (std::size_t i = 0; i < raw.size() && raw[i] != '\x1a'; ++i) {
    if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
    text.push_back(raw[i]);
  }
  return text;
}

// The number of raw bytes a reader needs to hand out want characters: a
// CR counts only once the byte after it is known. Ctrl-Z counts as one
// character here: a reader cannot know where it stands before reading it,
// so the bytes after it that came in the same read are no fault.
inline std::size_t RawBytesNeeded(std::string_view raw, std::size_t want) {
  std::size_t emitted = 0;
  bool held_cr = false;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (emitted >= want) return i;
    char c = raw[i];
    if (held_cr) {
      held_cr = false;
      ++emitted;  // the CR itself, or the LF it becomes
      if (c == '\n') continue;
    }
    if (c == '\r') {
      held_cr = true;
    } else {
      ++emitted;
    }
  }
  return raw.size();
}

// The number of the lowest free descriptor: the one the next open gets.
inline int NextFreeDescriptor() {
  int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
  return fd;
}

// Whether fd is open on the file at path.
inline bool DescriptorIsFile(int fd, const std::string& path) {
  struct stat a {};
  struct stat b {};
  return fd >= 0 && ::fstat(fd, &a) == 0 && ::stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

// xorshift64*, seeded from the input's bytes.
class Random {
 public:
  Random(const std::uint8_t* data, std::size_t size) {
    std::uint64_t h = 0xcbf29ce484222325u;  // FNV-1a
    for (std::size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 0x100000001b3u;
    state_ = h | 1u;
  }
  std::size_t Below(std::size_t bound) {
    state_ ^= state_ >> 12;
    state_ ^= state_ << 25;
    state_ ^= state_ >> 27;
    return static_cast<std::size_t>((state_ * 0x2545f4914f6cdd1du) >> 33) % bound;
  }

 private:
  std::uint64_t state_;
};

}  // namespace varnholt::fuzz

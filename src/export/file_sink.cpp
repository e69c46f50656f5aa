#include "export/file_sink.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "platform/positioned_file.h"

namespace varnholt::exporter {

namespace {

// Lines are handed to the system in writes of about this size.
constexpr std::size_t kWriteSize = 256 * 1024;
// A line cut off by a run that was killed mid-write is looked for this far
// back from the end; an event line is far shorter.
constexpr std::size_t kCutLineSearch = 4096;

}  // namespace

void FileSink::RepairCutLine(std::uint64_t size) {
  platform::Result<platform::PositionedFile> reader = platform::PositionedFile::Open(path_.c_str());
  if (!reader) return;
  std::array<char, kCutLineSearch> tail{};
  std::uint64_t from = size - std::min<std::uint64_t>(size, tail.size());
  platform::Result<std::size_t> n =
      reader->ReadAt(from, tail.data(), static_cast<std::size_t>(size - from));
  if (!n || *n == 0 || tail[*n - 1] == '\n') return;
  // The cursor of that run stayed before the event, so it is written again
  // whole: the cut copy goes.
  for (std::size_t i = *n; i > 0; --i) {
    if (tail[i - 1] == '\n') {
      std::uint64_t keep = from + i;
      if (file_.TruncateTo(keep)) {
        std::string note = "varnholt-export: " + path_ + ": removed " + std::to_string(size - keep) +
                           " bytes of a line that an earlier run left cut off\n";
        std::fwrite(note.data(), 1, note.size(), stderr);
        return;
      }
      break;
    }
  }
  // Not ours, or it cannot be cut: our lines at least start on a line of
  // their own.
  line_start_pending_ = true;
}

FileSink::FileSink(std::string path, std::string_view line_end, std::string_view header)
    : path_(std::move(path)), line_end_(line_end), header_(header) {}

bool FileSink::Open() {
  if (file_.Valid()) return true;
  file_ = path_.empty() ? platform::OutputFile::StandardOutput()
                        : platform::OutputFile::OpenAppend(path_.c_str());
  if (!file_.Valid()) {
    error_ = "cannot open " + Name() + ": " + file_.Error();
    return false;
  }
  std::optional<std::uint64_t> size = file_.RegularFileSize();
  if (!path_.empty() && size && *size > 0) {
    RepairCutLine(*size);
    size = file_.RegularFileSize();
  }
  if (!header_.empty() && !header_done_) {
    header_pending_ = path_.empty() || (size && *size == 0);
    if (!header_pending_) header_done_ = true;
  }
  return true;
}

std::size_t FileSink::Deliver(std::span<const SinkMessage> messages, DeliveryControl& /*control*/) {
  if (!Open()) return 0;
  std::size_t delivered = 0;
  while (delivered < messages.size()) {
    // One write of whole lines; the lines it carries are delivered once it
    // has landed.
    buffer_.clear();
    if (line_start_pending_) buffer_.append(line_end_);
    bool with_header = header_pending_;
    if (with_header) {
      buffer_.append(header_);
      buffer_.append(line_end_);
    }
    const std::size_t header_bytes = buffer_.size();
    std::size_t end = delivered;
    while (end < messages.size() && (end == delivered || buffer_.size() < kWriteSize)) {
      buffer_.append(messages[end].body);
      buffer_.append(line_end_);
      ++end;
    }
    std::optional<std::uint64_t> size_before = file_.RegularFileSize();
    std::size_t written = 0;
    if (file_.WriteAll(buffer_, written)) {
      if (with_header) {
        header_pending_ = false;
        header_done_ = true;
      }
      line_start_pending_ = false;
      delivered = end;
      continue;
    }
    error_ = "cannot write to " + Name() + ": " + file_.Error();
    // Count the whole lines that landed, and take back half a line, so that
    // a later try writes it whole.
    std::size_t whole = written >= header_bytes ? header_bytes : 0;
    std::size_t count = 0;
    if (written >= header_bytes) {
      line_start_pending_ = false;
      for (std::size_t i = delivered; i < end; ++i) {
        std::size_t line = messages[i].body.size() + line_end_.size();
        if (whole + line > written) break;
        whole += line;
        ++count;
      }
      if (with_header) {
        header_pending_ = false;
        header_done_ = true;
      }
    }
    if (whole < written && size_before) file_.TruncateTo(*size_before + whole);
    return delivered + count;
  }
  return delivered;
}

void FileSink::Reset() { file_.Close(); }

bool FileSink::Sync() {
  if (!file_.Valid()) return true;
  if (file_.Sync()) return true;
  error_ = "cannot sync " + Name() + ": " + file_.Error();
  return false;
}

}  // namespace varnholt::exporter

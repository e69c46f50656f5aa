#include "export/sinks/file_sink.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "cli/voice.h"
#include "platform/positioned_file.h"

namespace varnholt::exporter {

namespace {

// Lines are handed to the system in writes of about this size.
constexpr std::size_t kWriteSize = 256 * 1024;

// How the end of a file that we are about to append to is to be treated.
struct TailVerdict {
  enum Kind { kWhole, kCutOurs, kForeign } kind = kWhole;
  std::size_t line_at = 0;  // kCutOurs: where in the tail our cut line begins
};

// Judges the last bytes of a file (tail; from_start when they are the whole
// file). Its last line is a cut line of ours when it begins as our lines
// do and is shorter than the longest we write. In CSV a line end inside
// quotes ends no row, so a quoted line end cannot pass for the end of one.
TailVerdict JudgeTail(std::string_view tail, bool from_start, const LineShape& shape,
                      std::string_view header) {
  const bool quoted = shape.format == Format::kCsv;
  auto ours = [&](std::string_view line) {
    return BeginsAsEventLine(shape.format, line) || (!header.empty() && header.starts_with(line));
  };
  // The line starts, last first: the last one that begins as ours is where
  // our last line began, if any line of ours is there at all.
  for (std::size_t at = tail.size(); at-- > 0;) {
    bool line_start = at == 0 ? from_start : tail[at - 1] == '\n';
    if (!line_start || !ours(tail.substr(at))) continue;
    bool inside = false;
    std::size_t row_end = std::string_view::npos;  // the last line end that ends a row
    for (std::size_t i = at; i < tail.size(); ++i) {
      if (quoted && tail[i] == '"') inside = !inside;
      if (!inside && tail[i] == '\n') row_end = i;
    }
    if (row_end == tail.size() - 1) return {};
    if (row_end == std::string_view::npos) {
      if (tail.size() - at < shape.longest) return {TailVerdict::kCutOurs, at};
      return {TailVerdict::kForeign, 0};
    }
    break;  // whole rows of ours, then a line that is not
  }
  if (tail.back() == '\n') return {};
  return {TailVerdict::kForeign, 0};
}

}  // namespace

void FileSink::RepairCutLine(std::uint64_t size) {
  platform::Result<platform::PositionedFile> reader = platform::PositionedFile::Open(path_.c_str());
  // A whole line of ours and the line end before it.
  const std::size_t window = shape_.longest + line_end_.size() + 1;
  std::uint64_t from = size - std::min<std::uint64_t>(size, window);
  std::string tail(static_cast<std::size_t>(size - from), '\0');
  std::optional<std::size_t> n;
  if (reader) {
    platform::Result<std::size_t> got = reader->ReadAt(from, tail.data(), tail.size());
    if (got) n = *got;
  }
  if (!n || *n != tail.size()) {
    // Unreadable: our lines at least start on a line of their own.
    line_start_pending_ = true;
    return;
  }
  TailVerdict verdict = JudgeTail(tail, from == 0, shape_, header_);
  if (verdict.kind == TailVerdict::kWhole) return;
  if (verdict.kind == TailVerdict::kCutOurs) {
    // The cursor of that run stayed before the event, so it is written again
    // whole: the cut copy goes.
    std::uint64_t keep = from + verdict.line_at;
    if (platform::Status cut = file_.TruncateTo(keep); cut) {
      cli::kExportVoice.Say(path_ + ": removed " + std::to_string(size - keep) +
                            " bytes of a line that an earlier run left cut off");
      return;
    }
  }
  cli::kExportVoice.Say(
      path_ +
      " ends inside a line that is not one of ours: kept; the exported lines start "
      "on a new line");
  line_start_pending_ = true;
}

FileSink::FileSink(std::string path, std::string_view line_end, std::string_view header,
                   LineShape shape)
    : path_(std::move(path)), line_end_(line_end), header_(header), shape_(shape) {}

bool FileSink::Open() {
  if (file_.Valid()) return true;
  platform::Result<platform::OutputFile> file =
      path_.empty() ? platform::OutputFile::StandardOutput()
                    : platform::OutputFile::OpenAppend(path_.c_str());
  if (!file) {
    error_ = "cannot open " + file.error();
    return false;
  }
  file_ = std::move(*file);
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
    platform::Status wrote = file_.WriteAll(buffer_, written);
    if (wrote) {
      if (with_header) {
        header_pending_ = false;
        header_done_ = true;
      }
      line_start_pending_ = false;
      delivered = end;
      continue;
    }
    error_ = "cannot write to " + wrote.error();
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
    if (whole < written && size_before) {
      // Best effort: when the cut fails, the next run's repair takes it back.
      (void)file_.TruncateTo(*size_before + whole);
    }
    return delivered + count;
  }
  return delivered;
}

void FileSink::Reset() {
  // Lines written before the failure counted as delivered: a close that
  // says they may be lost is said, for the delivery cannot take them back.
  if (platform::Status closed = file_.Close(); !closed) {
    cli::kExportVoice.Say(closed.error() + "; lines written before may be lost");
  }
}

bool FileSink::Sync() {
  if (!file_.Valid()) return true;
  platform::Status synced = file_.Sync();
  if (synced) return true;
  error_ = "cannot sync " + synced.error();
  return false;
}

}  // namespace varnholt::exporter

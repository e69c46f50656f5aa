// A file or standard output as a sink: each message is its body and a line
// end. A message counts as delivered once its bytes are written to the
// system (a crash of this process loses none of them); Sync also pushes them
// to the disk. A line of ours that a killed run left cut off at the end of
// the file is removed on opening (that run's cursor stayed before it, so the
// event is written again whole). Any other unfinished end of the file is
// someone else's and is kept: our lines then start on a new line, and
// stderr says so.
#pragma once

#include <string>
#include <string_view>

#include "export/forms/formats.h"
#include "export/sinks/sink.h"
#include "platform/output_file.h"

namespace varnholt::exporter {

// What the lines we write look like, so that only a cut line of ours is
// ever removed.
struct LineShape {
  Format format = Format::kJsonLines;  // how a line of ours begins (BeginsAsEventLine)
  std::size_t longest = 0;             // no line of ours is longer, line end aside
};

class FileSink : public Sink {
 public:
  // path empty: standard output. header: a line written before the first
  // message when the file is empty (always on standard output); empty for
  // none. shape: what our lines look like.
  FileSink(std::string path, std::string_view line_end, std::string_view header, LineShape shape);

  // Opens the file when it is not open yet; false with Error() when it
  // cannot be opened.
  bool Open();

  std::size_t Deliver(std::span<const SinkMessage> messages, DeliveryControl& control) override;
  void Reset() override;

  // Pushes what was written to the disk; false with Error() on a failure.
  bool Sync() override;

  // What the destination is called in messages.
  std::string Name() const { return path_.empty() ? "standard output" : path_; }

 private:
  void RepairCutLine(std::uint64_t size);

  std::string path_;
  std::string line_end_;
  std::string header_;
  LineShape shape_;
  bool header_pending_ = false;
  bool header_done_ = false;         // standard output gets one header per run
  bool line_start_pending_ = false;  // the file ends inside a line not ours
  platform::OutputFile file_;
  std::string buffer_;
};

}  // namespace varnholt::exporter

// Where formatted events go. A sink delivers messages in order and says how
// many of them are delivered, so that the cursor only ever advances past
// events that have really left us.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace varnholt::exporter {

// One event as a sink sees it.
struct SinkMessage {
  std::string_view msgid;      // "connect" or "disconnect"
  std::string_view timestamp;  // RFC 3339 with the local UTC offset
  std::string_view body;       // the formatted line (JSON, CSV row, CEF), no line end
};

class Sink {
 public:
  virtual ~Sink() = default;

  // Delivers messages in order and returns how many of the leading ones are
  // delivered: written to the file and flushed, sent over UDP or TCP,
  // acknowledged over RELP. Fewer than messages.size() means a failure,
  // described by Error(); a later call may try the rest again (a network
  // sink reconnects then). Never throws.
  virtual std::size_t Deliver(std::span<const SinkMessage> messages) = 0;

  // Gives up any connection; the next Deliver reconnects. The default does
  // nothing.
  virtual void Reset() {}

  // Pushes what was delivered to stable storage before the cursor is saved
  // past it; false with Error() on a failure. Only a file has anything to
  // push: delivery over the network is final as it is.
  virtual bool Sync() { return true; }

  const std::string& Error() const { return error_; }

 protected:
  std::string error_;
};

}  // namespace varnholt::exporter

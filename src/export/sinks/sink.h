// Where formatted events go. A sink delivers messages in order and says how
// many of them are delivered, so that the cursor only ever advances past
// events that have really left us.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "export/forms/sink_message.h"

namespace varnholt::exporter {

// What a sink may ask of its caller while it delivers one call's messages.
class DeliveryControl {
 public:
  virtual ~DeliveryControl() = default;

  // True once the program is asked to stop. A sink that waits on a peer
  // looks at least every 250 ms and then returns what is delivered so far,
  // so that a stop ends the run within about a second whatever the peer
  // does.
  virtual bool StopRequested() = 0;

  // The first count messages of this call are delivered now (count only
  // grows within a call). Lets the caller save the cursor during a long
  // call; the return value of Deliver stays the final word.
  virtual void Delivered(std::size_t count) = 0;
};

// A control for callers with nothing to stop and no cursor: tests, tools.
class NoDeliveryControl final : public DeliveryControl {
 public:
  bool StopRequested() override { return false; }
  void Delivered(std::size_t) override {}
};

class Sink {
 public:
  virtual ~Sink() = default;

  // Delivers messages in order and returns how many of the leading ones are
  // delivered: written to the file and flushed, received by a TCP collector
  // that closed the connection in order, acknowledged over RELP, accepted
  // with a 2xx over HTTP, sent over UDP. Fewer than messages.size() means a
  // failure, described by Error(), or a stop (control.StopRequested()); a
  // later call may try the rest again (a network sink reconnects then).
  // Never throws.
  virtual std::size_t Deliver(std::span<const SinkMessage> messages, DeliveryControl& control) = 0;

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

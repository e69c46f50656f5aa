#include "export/sinks/relp_session.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <unordered_map>
#include <vector>

#include "cli/printable.h"
#include "export/forms/syslog_message.h"
#include "export/sinks/relp_frame.h"
#include "platform/net_client.h"
#include "platform/sockets.h"

namespace varnholt::exporter {

namespace {

using Clock = std::chrono::steady_clock;

// The first bytes of what the collector sent, readable in one line.
std::string Shown(std::string_view bytes) {
  std::string out = "\"";
  cli::AppendPrintable(bytes.substr(0, 40), out, "\"");
  return out + (bytes.size() > 40 ? "\"..." : "\"");
}

// Whether the collector's answer to "open" lets us send syslog frames: a
// 200 whose offers, if they name commands at all, name syslog.
platform::Status OpenAccepted(std::string_view data) {
  RelpResponse response = ParseRelpResponse(data);
  if (response.code != 200) {
    return platform::Failure{"collector refused the RELP session: " + Shown(data)};
  }
  std::size_t at = data.find("\ncommands=");
  if (at == std::string_view::npos) return {};
  std::string_view commands = data.substr(at + 10);
  commands = commands.substr(0, commands.find('\n'));
  std::size_t pos = 0;
  while (pos <= commands.size()) {
    std::size_t comma = std::min(commands.find(',', pos), commands.size());
    if (commands.substr(pos, comma - pos) == "syslog") return {};
    pos = comma + 1;
  }
  return platform::Failure{"collector does not take RELP syslog frames"};
}

// Frames that answer nothing of ours (hints, answers to transactions no
// longer in flight) are skipped, but only so many of them while an answer
// is awaited: a collector that floods them is broken or hostile, and would
// keep us busy without end.
constexpr int kMaxUnrequestedFrames = 64;
constexpr std::size_t kMaxUnrequestedBytes = 256 * 1024;

class RelpSink final : public Sink {
 public:
  RelpSink(std::string host, std::uint16_t port, std::string hostname, RelpLimits limits)
      : host_(std::move(host)), port_(port), hostname_(std::move(hostname)), limits_(limits) {
    limits_.window = std::max<std::size_t>(limits_.window, 1);
  }

  ~RelpSink() override { Close(); }

  std::size_t Deliver(std::span<const SinkMessage> messages, DeliveryControl& control) override {
    error_.clear();
    if (messages.empty()) return 0;
    control_ = &control;
    std::size_t delivered = Exchange(messages);
    control_ = nullptr;
    return delivered;
  }

  void Reset() override { Drop(); }

 private:
  std::size_t Exchange(std::span<const SinkMessage> messages) {
    if (Stopping()) {
      error_ = "stopped";
      return 0;
    }
    // Between calls every frame of ours is answered, so anything waiting
    // now is the collector's goodbye ("serverclose", or the close itself):
    // start afresh instead of sending into a session that is going away.
    if (socket_.Valid() && (input_.size() > consumed_ || SomethingWaiting())) Drop();
    if (!socket_.Valid() && !Open()) return 0;

    std::vector<bool> answered(messages.size(), false);
    std::unordered_map<std::uint32_t, std::size_t> in_flight;  // txnr -> message index
    std::size_t delivered = 0;                                 // leading answered messages
    std::size_t next = 0;                                      // next message to send
    auto deadline = Clock::now() + std::chrono::milliseconds(limits_.answer_ms);
    std::string batch;
    std::string message;
    ResetUnrequested();

    while (delivered < messages.size()) {
      if (Stopping()) {
        Fail("stopped");
        return delivered;
      }
      // The window is topped up once the answers at hand are taken, so that
      // frames go out in batches; topping up at once also carries our ACK
      // to a collector that holds its answers back for it (Nagle's rule
      // against our delayed ACKs).
      batch.clear();
      bool top_up = !AnswerBuffered();
      while (top_up && next < messages.size() && in_flight.size() < limits_.window) {
        message.clear();
        AppendSyslogMessage(message, messages[next], hostname_);
        in_flight.emplace(txnr_, next);
        AppendRelpFrame(batch, txnr_, "syslog", message);
        txnr_ = NextRelpTxnr(txnr_);
        ++next;
      }
      if (!batch.empty() && !SendNow(batch)) return delivered;

      RelpFrame frame;
      if (!ReadFrame(frame, deadline)) return delivered;
      if (frame.command == "serverclose") {
        Fail("collector closed the RELP session");
        return delivered;
      }
      auto it = frame.command == "rsp" ? in_flight.find(frame.txnr) : in_flight.end();
      if (it == in_flight.end()) {
        // A hint or the like, or an answer not ours any more.
        if (!Unrequested()) return delivered;
        continue;
      }
      RelpResponse response = ParseRelpResponse(frame.data);
      if (response.code != 200) {
        Fail("collector refused an event: " + Shown(frame.data));
        return delivered;
      }
      answered[it->second] = true;
      in_flight.erase(it);
      ResetUnrequested();
      std::size_t before = delivered;
      while (delivered < messages.size() && answered[delivered]) ++delivered;
      if (delivered != before) control_->Delivered(delivered);
      deadline = Clock::now() + std::chrono::milliseconds(limits_.answer_ms);
    }
    return delivered;
  }

  bool Open() {
    auto deadline = Clock::now() + std::chrono::milliseconds(limits_.connect_ms);
    platform::Result<platform::Socket> socket =
        platform::ConnectTcp(host_, port_, limits_.connect_ms, StopCheck());
    if (!socket) {
      error_ = "RELP: " + socket.error();
      return false;
    }
    socket_ = std::move(*socket);
    input_.clear();
    consumed_ = 0;
    txnr_ = 1;
    std::string frame_bytes;
    AppendRelpFrame(frame_bytes, txnr_, "open", RelpOpenOffers());
    if (!SendNow(frame_bytes)) return false;
    std::uint32_t open_txnr = txnr_;
    txnr_ = NextRelpTxnr(txnr_);
    ResetUnrequested();
    for (;;) {
      RelpFrame frame;
      if (!ReadFrame(frame, deadline)) return false;
      if (frame.command == "serverclose") return Fail("collector closed the RELP session");
      if (frame.command != "rsp" || frame.txnr != open_txnr) {
        if (!Unrequested()) return false;
        continue;
      }
      if (platform::Status accepted = OpenAccepted(frame.data); !accepted) {
        error_ = accepted.error();
        Drop();
        return false;
      }
      return true;
    }
  }

  // Says goodbye when the session is healthy, then lets the socket go.
  void Close() {
    if (!socket_.Valid()) return;
    std::string frame_bytes;
    std::uint32_t close_txnr = txnr_;
    AppendRelpFrame(frame_bytes, close_txnr, "close", "");
    auto deadline = Clock::now() + std::chrono::milliseconds(limits_.close_ms);
    if (SendNow(frame_bytes, limits_.close_ms)) {
      ResetUnrequested();
      RelpFrame frame;
      while (ReadFrame(frame, deadline)) {
        if (frame.command == "serverclose" ||
            (frame.command == "rsp" && frame.txnr == close_txnr) || !Unrequested()) {
          break;
        }
      }
    }
    Drop();
  }

  bool SendNow(std::string_view bytes) { return SendNow(bytes, limits_.send_ms); }
  bool SendNow(std::string_view bytes, int limit_ms) {
    platform::Status sent = platform::SendAll(socket_, bytes, limit_ms, StopCheck());
    if (sent) return true;
    return Fail("RELP session to " + Where() + ": " + sent.error());
  }

  // The next whole frame from the collector, waiting until deadline. The
  // frame's views stay valid until the next call.
  bool ReadFrame(RelpFrame& frame, Clock::time_point deadline) {
    input_.erase(0, consumed_);
    consumed_ = 0;
    for (;;) {
      platform::Result<std::optional<RelpFrame>> parsed = ParseRelpFrame(input_);
      if (!parsed) return Fail("collector sent no RELP (" + parsed.error() + "): " + Shown(input_));
      if (*parsed) {
        frame = **parsed;
        consumed_ = frame.length;
        return true;
      }
      int left = platform::MsLeft(deadline);
      if (left == 0) return Fail("no answer from the collector at " + Where() + " in time");
      std::array<char, 4096> buffer;
      platform::Result<platform::Receipt> r =
          platform::ReceiveAnswer(socket_, buffer.data(), buffer.size(), left, StopCheck());
      if (!r) {
        if (Stopping()) return Fail("stopped");
        return Fail("connection to the collector at " + Where() + " failed: " + r.error());
      }
      switch (r->what) {
        case platform::Received::kData:
          input_.append(buffer.data(), r->bytes);
          break;
        case platform::Received::kNothing:
          break;
        case platform::Received::kClosed:
          return Fail("collector at " + Where() + " closed the connection");
      }
    }
  }

  // Counts the frame just read as one that answers nothing of ours; false
  // (the session given up) once there are too many of them.
  bool Unrequested() {
    ++unrequested_frames_;
    unrequested_bytes_ += consumed_;
    if (unrequested_frames_ <= kMaxUnrequestedFrames &&
        unrequested_bytes_ <= kMaxUnrequestedBytes) {
      return true;
    }
    return Fail("protocol error: the collector at " + Where() + " sent " +
                std::to_string(unrequested_frames_) + " frames (" +
                std::to_string(unrequested_bytes_) + " bytes) that answer nothing of ours");
  }

  void ResetUnrequested() {
    unrequested_frames_ = 0;
    unrequested_bytes_ = 0;
  }

  bool SomethingWaiting() const {
    const platform::Socket* sockets[] = {&socket_};
    bool ready[] = {false};
    platform::WaitReadable(sockets, ready, 0);
    return ready[0];
  }

  // True when a whole frame is waiting in input_ after the one last read.
  bool AnswerBuffered() const {
    platform::Result<std::optional<RelpFrame>> parsed =
        ParseRelpFrame(std::string_view(input_).substr(consumed_));
    return parsed && parsed->has_value();
  }

  bool Stopping() const { return control_ != nullptr && control_->StopRequested(); }

  // The stop check for the waits of this call; none outside Deliver (the
  // goodbye at destruction is bounded by close_ms).
  platform::StopCheck StopCheck() const {
    if (control_ == nullptr) return {};
    DeliveryControl* control = control_;
    return [control] { return control->StopRequested(); };
  }

  bool Fail(std::string reason) {
    error_ = std::move(reason);
    Drop();
    return false;
  }

  void Drop() {
    socket_.Close();
    input_.clear();
    consumed_ = 0;
  }

  std::string Where() const { return platform::PeerName(host_, port_); }

  std::string host_;
  std::uint16_t port_;
  std::string hostname_;
  RelpLimits limits_;
  platform::Socket socket_;
  std::string input_;         // received bytes not yet parsed
  std::size_t consumed_ = 0;  // bytes of input_ taken by the last frame
  std::uint32_t txnr_ = 1;
  DeliveryControl* control_ = nullptr;  // during Deliver only
  int unrequested_frames_ = 0;          // since the last answer awaited
  std::size_t unrequested_bytes_ = 0;
};

}  // namespace

std::unique_ptr<Sink> MakeRelpSink(const std::string& host, std::uint16_t port,
                                   const std::string& hostname, const RelpLimits& limits) {
  return std::make_unique<RelpSink>(host, port, hostname, limits);
}

}  // namespace varnholt::exporter

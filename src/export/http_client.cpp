#include "export/http_client.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "platform/net_client.h"
#include "platform/stream_io.h"

namespace varnholt::exporter {

namespace {

using Clock = std::chrono::steady_clock;
using platform::Failure;

constexpr auto kExchangeLimit = std::chrono::seconds(10);
// A host that does not answer within this is given up; a stop is seen
// within the client's look interval all the same.
constexpr int kConnectLimitMs = 4250;
constexpr int kLookMs = 250;
constexpr std::size_t kBodyKept = 512;
constexpr auto kUntilCloseLimit = std::chrono::seconds(2);

// True when a kept connection (non-blocking) has nothing to say: a close,
// a failure or bytes that no request asked for all mean it is of no use.
bool StillIdle(const platform::Socket& socket) {
  char byte;
  return platform::ReceiveSome(socket, &byte, 1).outcome == platform::IoOutcome::kWouldBlock;
}

}  // namespace

std::string EndpointText(const HttpEndpoint& endpoint) {
  bool v6 = endpoint.host.find(':') != std::string::npos;
  return (v6 ? "[" + endpoint.host + "]" : endpoint.host) + ":" + std::to_string(endpoint.port);
}

HttpClient::HttpClient(HttpEndpoint endpoint) : endpoint_(std::move(endpoint)) {}

platform::Status HttpClient::Connect(const std::function<bool()>& stopped) {
  platform::Result<platform::Socket> connected =
      platform::ConnectTcp(endpoint_.host, endpoint_.port, kConnectLimitMs, stopped);
  if (!connected) return Failure{connected.error()};
  socket_ = std::move(*connected);
  if (!platform::MakeNonBlocking(socket_)) {
    socket_.Close();
    return Failure{"cannot make the connection to " + EndpointText(endpoint_) + " non-blocking"};
  }
  return {};
}

platform::Result<HttpAnswer> HttpClient::Post(std::string_view path, std::string_view body,
                                              const std::function<bool()>& stopped) {
  // A kept connection the server has closed in the meantime is replaced
  // before anything is sent on it.
  if (socket_.Valid() && !StillIdle(socket_)) socket_.Close();
  bool reused = socket_.Valid();
  bool answered = false;
  platform::Result<HttpAnswer> result = PostOnce(path, body, stopped, answered);
  // A server may close an idle kept connection just as the request goes
  // out: the post is tried once more on a new one. A copy of an alert is
  // merged by Alertmanager, so a second post is harmless.
  if (!result && reused && !answered && !stopped()) {
    result = PostOnce(path, body, stopped, answered);
  }
  return result;
}

platform::Result<HttpAnswer> HttpClient::PostOnce(std::string_view path, std::string_view body,
                                                  const std::function<bool()>& stopped,
                                                  bool& answered) {
  answered = false;
  if (!socket_.Valid()) {
    platform::Status connected = Connect(stopped);
    if (!connected) return Failure{connected.error()};
  }
  Clock::time_point deadline = Clock::now() + kExchangeLimit;
  std::string request = "POST ";
  request.append(path);
  request += " HTTP/1.1\r\nHost: " + EndpointText(endpoint_) +
             "\r\nUser-Agent: varnholt-export/1.0\r\nContent-Type: application/json\r\n"
             "Content-Length: " +
             std::to_string(body.size()) + "\r\n\r\n";
  request.append(body);

  auto fail = [&](const std::string& reason) -> platform::Result<HttpAnswer> {
    socket_.Close();
    return Failure{reason};
  };
  // Waits for the socket (read or write) in looks of kLookMs; false when
  // the time is up or a stop came (reason set).
  std::string reason;
  auto wait = [&](bool write) {
    for (;;) {
      if (stopped()) {
        reason = "stopped";
        return false;
      }
      if (Clock::now() >= deadline) {
        reason = write ? "send timed out" : "no answer in time";
        return false;
      }
      platform::WaitEntry entry{&socket_, !write, write};
      platform::WaitSockets(std::span<platform::WaitEntry>(&entry, 1), kLookMs);
      if (entry.readable || entry.writable) return true;
    }
  };

  std::string_view rest = request;
  while (!rest.empty()) {
    platform::IoResult r = platform::SendSome(socket_, rest);
    if (r.outcome == platform::IoOutcome::kDone) {
      rest.remove_prefix(r.bytes);
    } else if (r.outcome == platform::IoOutcome::kWouldBlock) {
      if (!wait(true)) return fail(reason);
    } else {
      return fail("the connection failed while sending");
    }
  }

  std::string in;
  std::vector<char> chunk(16 * 1024);
  bool closed = false;
  bool waiting_for_close = false;
  for (;;) {
    AnswerScan scan = ScanAnswer(in, closed);
    if (scan.progress == AnswerScan::Progress::kInvalid) return fail(scan.problem);
    if (scan.progress == AnswerScan::Progress::kDone) {
      HttpAnswer answer{scan.status, std::string(scan.body.substr(0, kBodyKept))};
      if (!scan.reusable) socket_.Close();
      return answer;
    }
    if (scan.until_close && !waiting_for_close) {
      // A body that ends at the close is read only for the message: what
      // comes soon is enough.
      deadline = std::min(deadline, Clock::now() + kUntilCloseLimit);
      waiting_for_close = true;
    }
    platform::IoResult r = platform::ReceiveSome(socket_, chunk.data(), chunk.size());
    if (r.outcome == platform::IoOutcome::kDone) {
      in.append(chunk.data(), r.bytes);
      answered = true;
    } else if (r.outcome == platform::IoOutcome::kClosed) {
      closed = true;
    } else if (r.outcome == platform::IoOutcome::kFailed) {
      return fail("the connection failed");
    } else if (!wait(false)) {
      if (!waiting_for_close || reason == "stopped") return fail(reason);
      closed = true;
    }
  }
}

}  // namespace varnholt::exporter

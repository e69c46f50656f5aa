#include "http/http_client.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "generated/version.h"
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
constexpr std::size_t kHeadLimit = 16 * 1024;
constexpr std::size_t kBodyKept = 512;
// A longer announced body is not read to its end: the connection is
// dropped instead.
constexpr std::uint64_t kBodyReadLimit = 1024 * 1024;
// A body without a length is read until the close, up to this.
constexpr std::size_t kUnframedLimit = 4096;

std::string Fails(const HttpEndpoint& e, const std::string& reason) {
  return "HTTP to " + EndpointText(e) + ": " + reason;
}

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
             "\r\nUser-Agent: varnholt-export/" VARNHOLT_VERSION
             "\r\nContent-Type: application/json\r\n"
             "Content-Length: " +
             std::to_string(body.size()) + "\r\n\r\n";
  request.append(body);

  auto fail = [&](const std::string& reason) -> platform::Result<HttpAnswer> {
    socket_.Close();
    return Failure{Fails(endpoint_, reason)};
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
  // Reads once more into in; false at a close or failure (closed tells).
  bool closed = false;
  auto read_more = [&]() {
    for (;;) {
      platform::IoResult r = platform::ReceiveSome(socket_, chunk.data(), chunk.size());
      if (r.outcome == platform::IoOutcome::kDone) {
        in.append(chunk.data(), r.bytes);
        answered = true;
        return true;
      }
      if (r.outcome == platform::IoOutcome::kClosed) {
        closed = true;
        reason = "the server closed the connection";
        return false;
      }
      if (r.outcome == platform::IoOutcome::kFailed) {
        reason = "the connection failed";
        return false;
      }
      if (!wait(false)) return false;
    }
  };

  std::size_t head_end;
  std::size_t body_at;
  for (;;) {
    head_end = in.find("\r\n\r\n");
    body_at = head_end + 4;
    if (head_end == std::string::npos) {
      head_end = in.find("\n\n");
      body_at = head_end + 2;
    }
    if (head_end != std::string::npos) break;
    if (in.size() > kHeadLimit) return fail("an answer whose head is over 16 KiB");
    if (!read_more()) {
      if (closed && !in.empty()) reason = "an answer cut off: " + PrintableStart(in, 200);
      return fail(reason);
    }
  }
  std::optional<ResponseHead> head = ParseResponseHead(std::string_view(in).substr(0, head_end));
  if (!head) return fail("not an HTTP answer: " + PrintableStart(in, 200));
  HttpAnswer answer;
  answer.status = head->status;
  std::string body_in = in.substr(body_at);
  bool keep = !head->close && !head->chunked && head->content_length &&
              *head->content_length <= kBodyReadLimit;
  if (keep) {
    std::uint64_t need = *head->content_length;
    std::uint64_t have = body_in.size();
    answer.body_start = body_in.substr(0, kBodyKept);
    while (have < need) {
      in.clear();
      if (!read_more()) return fail(reason);
      if (answer.body_start.size() < kBodyKept) {
        answer.body_start.append(in.substr(0, kBodyKept - answer.body_start.size()));
      }
      have += in.size();
    }
    // More than announced: the connection is out of step.
    if (have > need) socket_.Close();
  } else {
    // Read what comes soon, for the message; the connection is not reused.
    deadline = std::min(deadline, Clock::now() + std::chrono::seconds(2));
    auto chunks_ended = [&] {
      return head->chunked && (body_in.rfind("0\r\n\r\n", 0) == 0 ||
                               body_in.find("\r\n0\r\n\r\n") != std::string::npos);
    };
    while (!chunks_ended() && body_in.size() < kUnframedLimit &&
           (!head->content_length || body_in.size() < *head->content_length)) {
      in.clear();
      if (!read_more()) break;
      body_in += in;
    }
    answer.body_start = body_in.substr(0, kBodyKept);
    socket_.Close();
  }
  return answer;
}

}  // namespace varnholt::exporter

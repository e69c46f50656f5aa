#include "http/http_client.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "generated/version.h"
#include "platform/net_client.h"
#include "platform/stream_io.h"

namespace varnholt::http {

namespace {

using Clock = std::chrono::steady_clock;
using platform::Failure;

constexpr std::size_t kBodyKept = 512;
constexpr auto kUntilCloseLimit = std::chrono::seconds(2);

// True when a kept connection has nothing to say: a close, a failure or
// bytes that no request asked for all mean it is of no use.
bool StillIdle(const platform::Socket& socket) {
  char byte;
  platform::Result<platform::Receipt> r = platform::ReceiveSome(socket, &byte, 1);
  return r && r->what == platform::Received::kNothing;
}

}  // namespace

std::string EndpointText(const HttpEndpoint& endpoint) {
  bool v6 = endpoint.host.find(':') != std::string::npos;
  return (v6 ? "[" + endpoint.host + "]" : endpoint.host) + ":" + std::to_string(endpoint.port);
}

HttpClient::HttpClient(HttpEndpoint endpoint, HttpLimits limits)
    : endpoint_(std::move(endpoint)), limits_(limits) {}

platform::Status HttpClient::Connect(const platform::StopCheck& stopped) {
  platform::Result<platform::Socket> connected =
      platform::ConnectTcp(endpoint_.host, endpoint_.port, limits_.connect_ms, stopped);
  if (!connected) return connected.failure();
  socket_ = std::move(*connected);
  return {};
}

platform::Result<HttpAnswer> HttpClient::Post(std::string_view path, std::string_view body,
                                              const platform::StopCheck& stopped) {
  // A kept connection the server has closed in the meantime is replaced
  // before anything is sent on it.
  if (socket_.Valid() && !StillIdle(socket_)) socket_.Close();
  bool reused = socket_.Valid();
  bool answered = false;
  platform::Result<HttpAnswer> result = PostOnce(path, body, stopped, answered);
  // A server may close an idle kept connection just as the request goes
  // out: the post is tried once more on a new one. A copy of an alert is
  // merged by Alertmanager, so a second post is harmless.
  if (!result && reused && !answered && !(stopped && stopped())) {
    result = PostOnce(path, body, stopped, answered);
  }
  return result;
}

platform::Result<HttpAnswer> HttpClient::PostOnce(std::string_view path, std::string_view body,
                                                  const platform::StopCheck& stopped,
                                                  bool& answered) {
  answered = false;
  if (!socket_.Valid()) {
    platform::Status connected = Connect(stopped);
    if (!connected) return connected.failure();
  }
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limits_.exchange_ms);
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
    return Failure{reason};
  };
  if (platform::Status sent =
          platform::SendAll(socket_, request, platform::MsLeft(deadline), stopped);
      !sent) {
    return fail(sent.error());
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
    platform::Result<platform::Receipt> r = platform::ReceiveAnswer(
        socket_, chunk.data(), chunk.size(), platform::MsLeft(deadline), stopped);
    if (!r) {
      return fail(r.error() == "stopped" ? r.error() : "the connection failed: " + r.error());
    }
    switch (r->what) {
      case platform::Received::kData:
        in.append(chunk.data(), r->bytes);
        answered = true;
        break;
      case platform::Received::kClosed:
        closed = true;
        break;
      case platform::Received::kNothing:
        if (!waiting_for_close) return fail("no answer in time");
        closed = true;  // what came is all the message gets
        break;
    }
  }
}

}  // namespace varnholt::http

// HTTP/1.1 over the exporter's client sockets (platform/net_client.h), as
// much as posting a JSON batch needs: one keep-alive connection per host,
// Content-Length on the request, the answer's status and the start of its
// body read within deadlines. Its waits, stops and time limits are the
// client sockets', as for the syslog destinations.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "http/http_text.h"
#include "platform/net_client.h"
#include "platform/result.h"
#include "platform/sockets.h"

namespace varnholt::http {

struct HttpEndpoint {
  std::string host;  // a name, an IPv4 or an IPv6 address (no brackets)
  std::uint16_t port = 0;
};

// "host:port", with brackets around an IPv6 address.
std::string EndpointText(const HttpEndpoint& endpoint);

struct HttpLimits {
  int connect_ms = 4250;    // for the name lookup and the connect
  int exchange_ms = 10000;  // for the request to go out and its answer to come
};

struct HttpAnswer {
  int status = 0;
  std::string body_start;  // the first bytes of the body, as received
};

// One connection to one host, opened on first use and kept between posts.
class HttpClient {
 public:
  explicit HttpClient(HttpEndpoint endpoint, HttpLimits limits = {});

  // Posts body (application/json) to path and reads the answer, within the
  // limits (a refused connection fails at once), asking stopped() at least
  // every 250 ms while it waits, the name lookup and the connect included;
  // a stop fails it ("stopped"). A failure says why (the caller names the
  // host) and closes the connection. A kept connection that fails before
  // any answer arrives is replaced and the post sent once more.
  platform::Result<HttpAnswer> Post(std::string_view path, std::string_view body,
                                    const platform::StopCheck& stopped);

  void Close() { socket_.Close(); }
  const HttpEndpoint& Endpoint() const { return endpoint_; }

 private:
  platform::Status Connect(const platform::StopCheck& stopped);
  // One attempt; answered tells whether any byte of an answer came.
  platform::Result<HttpAnswer> PostOnce(std::string_view path, std::string_view body,
                                        const platform::StopCheck& stopped, bool& answered);

  HttpEndpoint endpoint_;
  HttpLimits limits_;
  platform::Socket socket_;
};

}  // namespace varnholt::http

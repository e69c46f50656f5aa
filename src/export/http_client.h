// HTTP/1.1 over our own client sockets, as much as posting a JSON batch
// needs: one keep-alive connection per host, Content-Length on the request,
// the answer's status and the start of its body read within deadlines.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "export/http_text.h"
#include "platform/result.h"
#include "platform/sockets.h"

namespace varnholt::exporter {

struct HttpEndpoint {
  std::string host;  // a name, an IPv4 or an IPv6 address (no brackets)
  std::uint16_t port = 0;
};

// "host:port", with brackets around an IPv6 address.
std::string EndpointText(const HttpEndpoint& endpoint);

struct HttpAnswer {
  int status = 0;
  std::string body_start;  // the first bytes of the body, as received
};

// One connection to one host, opened on first use and kept between posts.
class HttpClient {
 public:
  explicit HttpClient(HttpEndpoint endpoint);

  // Posts body (application/json) to path and reads the answer. Waits at
  // most about 10 s in all (a refused connection fails at once) and asks
  // stopped() at least every 250 ms while it waits for the peer, except
  // within the connect, which it asks each second; a stop fails it
  // ("stopped"). A failure says why (the caller names the host) and closes
  // the connection. A kept connection that fails before any answer arrives
  // is replaced and the post sent once more.
  platform::Result<HttpAnswer> Post(std::string_view path, std::string_view body,
                                    const std::function<bool()>& stopped);

  void Close() { socket_.Close(); }
  const HttpEndpoint& Endpoint() const { return endpoint_; }

 private:
  platform::Status Connect(const std::function<bool()>& stopped);
  // One attempt; answered tells whether any byte of an answer came.
  platform::Result<HttpAnswer> PostOnce(std::string_view path, std::string_view body,
                                        const std::function<bool()>& stopped, bool& answered);

  HttpEndpoint endpoint_;
  platform::Socket socket_;
};

}  // namespace varnholt::exporter

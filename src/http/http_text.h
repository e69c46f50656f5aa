// The text of HTTP/1.1 as the exporter reads and writes it, apart from
// any socket: the head of a response it reads from Alertmanager, and the
// answers of its metrics endpoint to a request head from anyone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace varnholt::exporter {

// What a response's head says, as far as a client that reads it to its end
// cares.
struct ResponseHead {
  int status = 0;
  std::optional<std::uint64_t> content_length;
  bool chunked = false;
  bool close = false;  // the server closes after this answer (or HTTP/1.0)
};

// Parses the head of a response (status line and header lines, CR LF or LF,
// without the empty line that ends it). nullopt when it is not HTTP/1.x.
std::optional<ResponseHead> ParseResponseHead(std::string_view head);

// At most limit bytes of text with every byte outside printable ASCII (and
// the backslash) written as \xNN, and "..." when it was longer: for
// messages.
std::string PrintableStart(std::string_view text, std::size_t limit);

// The whole answer to one request head (request line and header lines,
// without the empty line that ends it): 200 with render's page for GET or
// HEAD of /metrics, 404 for another path, 405 for another method, 400 for
// anything that is not an HTTP/1.x request. close tells whether the
// connection ends after it (HTTP/1.0, "Connection: close", a request with
// a body, which is never read).
struct MetricsReply {
  std::string bytes;
  bool close = false;
};
MetricsReply AnswerMetricsRequest(std::string_view head,
                                  const std::function<std::string()>& render);

// The 431 answer for a request head over the limit; the connection ends.
std::string RequestTooLargeReply();

}  // namespace varnholt::exporter

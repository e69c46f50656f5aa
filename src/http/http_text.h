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

namespace varnholt::http {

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

// Where a head ends in text: head is its length without the line end before
// the empty line, body_at where what follows the empty line starts. A line
// ends in LF or CR LF.
struct HeadEnd {
  std::size_t head = 0;
  std::size_t body_at = 0;
};
std::optional<HeadEnd> FindHeadEnd(std::string_view text);

// The heads of one answer together may take this much; more is no answer.
inline constexpr std::size_t kAnswerHeadLimit = 16 * 1024;
// A body announced longer than this is not read: the connection is given up
// instead.
inline constexpr std::uint64_t kAnswerBodyLimit = 1024 * 1024;
// A body that ends only at the close (no length, or chunked) is read up to
// this, for the message, and the connection is given up after it.
inline constexpr std::size_t kUnframedBodyLimit = 4096;

// How far the bytes received so far on a connection go in answering one
// request. Interim heads (1xx but 101) are skipped; 204, 304 and 1xx
// answers have no body whatever their headers say (RFC 9110).
struct AnswerScan {
  enum class Progress {
    kMore,     // the answer is not whole yet
    kDone,     // status and body are final
    kInvalid,  // not an answer; problem says why
  };
  Progress progress = Progress::kMore;
  int status = 0;
  std::string_view body;  // what came of the body (all of it when framed)
  // kDone: the connection can carry the next request, as the answer was
  // framed, ended where its head said and no close was announced.
  bool reusable = false;
  // kMore: the body ends only at the close; a caller that will not wait
  // long for it may take what came (scan again with closed).
  bool until_close = false;
  std::string problem;
};

// received is everything the connection gave since the request; closed
// tells that the peer has closed (or that the caller waits no longer).
AnswerScan ScanAnswer(std::string_view received, bool closed);

// At most limit bytes of text with every byte outside printable ASCII (and
// the backslash) written as \xNN, and "..." when it was longer: for
// messages.
std::string PrintableStart(std::string_view text, std::size_t limit);

// The whole answer to one request head (request line and header lines,
// without the empty line that ends it): 200 with render's page for GET or
// HEAD of /metrics (origin-form, or absolute-form whatever its authority),
// 404 for another path, 405 for another method, 400 for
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

}  // namespace varnholt::http

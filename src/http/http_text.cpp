#include "http/http_text.h"

#include <algorithm>

#include "cli/printable.h"

namespace varnholt::http {

namespace {

// Maps ASCII letters only, so header matching doesn't depend on the locale and bytes above 127
// pass unchanged.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The size test must come first: std::equal reads as many characters from b as a has.
bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return Lower(x) == Lower(y); });
}

// A plain substring search, so "close" is also found in a list such as "keep-alive, close".
bool ContainsNoCase(std::string_view text, std::string_view word) {
  if (word.size() > text.size()) return false;
  for (std::size_t i = 0; i + word.size() <= text.size(); ++i) {
    if (EqualsNoCase(text.substr(i, word.size()), word)) return true;
  }
  return false;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // Lines are split at LF alone, so the CR of a CR LF ending is still there and is dropped here.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

std::optional<std::uint64_t> Decimal(std::string_view s) {
  // Eighteen digits stay below 10^18, so the sum cannot overflow 64 bits. Signs, inner spaces and
  // an empty value are refused too.
  if (s.empty() || s.size() > 18) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

bool StartsNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (Lower(text[i]) != Lower(prefix[i])) return false;
  }
  return true;
}

// One answer: status line, the headers every answer has, an optional
// extra header line, and the body unless head_only.
std::string Reply(std::string_view status, std::string_view type, std::string_view body, bool close,
                  bool head_only, std::string_view extra_header = {}) {
  std::string out = "HTTP/1.1 ";
  out.append(status);
  out += "\r\nContent-Type: ";
  out.append(type);
  out += "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  if (!extra_header.empty()) {
    out.append(extra_header);
    out += "\r\n";
  }
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  // A HEAD answer still announces the length of the body it leaves out.
  if (!head_only) out.append(body);
  return out;
}

// The path of a request target: origin-form as it is, absolute-form
// ("http://host:port/path?query", which a server must accept, RFC 9112
// 3.2.2) without its scheme and authority; the query dropped. An
// absolute-form with no path names "/".
std::string_view TargetPath(std::string_view target) {
  for (std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
    if (StartsNoCase(target, scheme)) {
      target.remove_prefix(scheme.size());
      std::size_t path = target.find_first_of("/?");
      if (path == std::string_view::npos || target[path] == '?') return "/";
      target.remove_prefix(path);
      break;
    }
  }
  return target.substr(0, target.find('?'));
}

}  // namespace

std::optional<ResponseHead> ParseResponseHead(std::string_view head) {
  std::size_t eol = head.find('\n');
  std::string_view status_line = Trim(head.substr(0, eol));
  // HTTP/1.x SSS reason
  if (status_line.size() < 12 || status_line.substr(0, 7) != "HTTP/1." || status_line[8] != ' ') {
    return std::nullopt;
  }
  std::optional<std::uint64_t> status = Decimal(status_line.substr(9, 3));
  // "099" parses to 99 and is refused as below 100; "2000" is refused because a fourth digit
  // stands where a space or the line's end must be.
  if (!status || *status < 100 || (status_line.size() > 12 && status_line[12] != ' ')) {
    return std::nullopt;
  }
  ResponseHead out;
  out.status = static_cast<int>(*status);
  out.close = status_line[7] == '0';
  // eol is the end of the line just handled, so each pass first drops that line. A line without a
  // colon is skipped, not treated as an error.
  while (eol != std::string_view::npos) {
    head.remove_prefix(eol + 1);
    eol = head.find('\n');
    std::string_view line = head.substr(0, eol);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = Trim(line.substr(0, colon));
    std::string_view value = Trim(line.substr(colon + 1));
    if (EqualsNoCase(name, "content-length")) {
      std::optional<std::uint64_t> n = Decimal(value);
      // A repeated Content-Length is accepted only when the values agree; two different lengths
      // would leave the end of the body ambiguous.
      if (!n || (out.content_length && *out.content_length != *n)) return std::nullopt;
      out.content_length = n;
    } else if (EqualsNoCase(name, "transfer-encoding")) {
      out.chunked = out.chunked || ContainsNoCase(value, "chunked");
    } else if (EqualsNoCase(name, "connection")) {
      if (ContainsNoCase(value, "close")) out.close = true;
    }
  }
  return out;
}

// For "A\r\nB\r\n\r\nxy" the LF at 5 is followed by CR LF, giving head 4 and body_at 8. When the
// text stops before the empty line is whole, the result is nullopt and the caller retries with
// more bytes.
std::optional<HeadEnd> FindHeadEnd(std::string_view text) {
  for (std::size_t lf = text.find('\n'); lf != std::string_view::npos;
       lf = text.find('\n', lf + 1)) {
    std::size_t next = lf + 1;
    if (next < text.size() && text[next] == '\r') ++next;
    if (next < text.size() && text[next] == '\n') {
      std::size_t head = lf > 0 && text[lf - 1] == '\r' ? lf - 1 : lf;
      return HeadEnd{head, next + 1};
    }
  }
  return std::nullopt;
}

AnswerScan ScanAnswer(std::string_view received, bool closed) {
  AnswerScan scan;
  auto invalid = [&scan](std::string problem) {
    scan.progress = AnswerScan::Progress::kInvalid;
    scan.problem = std::move(problem);
    return scan;
  };
  std::string_view rest = received;
  std::optional<ResponseHead> head;
  for (;;) {
    std::optional<HeadEnd> end = FindHeadEnd(rest);
    // Counts the interim heads already passed plus the current one, or all that has come of it.
    // After a 25-byte interim head, 40 bytes of an unfinished head make 65, so a run of interim
    // answers cannot get round the limit.
    std::size_t head_bytes = received.size() - rest.size() + (end ? end->body_at : rest.size());
    if (head_bytes > kAnswerHeadLimit) return invalid("an answer whose head is over 16 KiB");
    if (!end) {
      if (!closed) return scan;
      if (received.empty()) return invalid("the server closed the connection");
      return invalid("an answer cut off: " + PrintableStart(received, 200));
    }
    head = ParseResponseHead(rest.substr(0, end->head));
    if (!head) return invalid("not an HTTP answer: " + PrintableStart(rest, 200));
    rest.remove_prefix(end->body_at);
    // An interim answer comes before the one to the request; 101 would
    // switch protocols, which nothing here asks for, so it is final.
    if (head->status >= 200 || head->status == 101) break;
  }
  scan.status = head->status;
  bool bodiless = head->status < 200 || head->status == 204 || head->status == 304;
  // Chunked coding outranks a Content-Length, so an answer with both takes the path below. Past
  // this test content_length is set unless the answer is bodiless, which makes the dereference
  // valid.
  if (bodiless || (head->content_length && !head->chunked)) {
    std::uint64_t length = bodiless ? 0 : *head->content_length;
    // Done at once, without waiting for the body; reusable stays false, so HttpClient closes the
    // connection with the rest unread.
    if (length > kAnswerBodyLimit) {
      scan.progress = AnswerScan::Progress::kDone;
      scan.body = rest.substr(0, kUnframedBodyLimit);
      return scan;
    }
    if (rest.size() < length) {
      if (closed) return invalid("an answer cut off: " + PrintableStart(received, 200));
      return scan;
    }
    scan.progress = AnswerScan::Progress::kDone;
    scan.body = rest.substr(0, static_cast<std::size_t>(length));
    // Bytes beyond the answer mean the connection is out of step.
    scan.reusable = !head->close && rest.size() == length && head->status != 101;
    return scan;
  }
  // Chunked or unframed: read for the message only, never reused.
  bool chunks_ended = head->chunked && (rest.rfind("0\r\n\r\n", 0) == 0 ||
                                        rest.find("\r\n0\r\n\r\n") != std::string_view::npos);
  // The body is handed over raw, chunk size lines included. It ends at the close, at the last
  // chunk or at 4096 bytes, whichever is seen first.
  if (closed || chunks_ended || rest.size() >= kUnframedBodyLimit) {
    scan.progress = AnswerScan::Progress::kDone;
    scan.body = rest.substr(0, kUnframedBodyLimit);
    return scan;
  }
  // Progress stays kMore. HttpClient then shortens its deadline and, when that passes, scans again
  // with closed set, which ends in the branch above.
  scan.until_close = true;
  return scan;
}

std::string PrintableStart(std::string_view text, std::size_t limit) {
  std::string out;
  // The limit counts input bytes, so escaping can make the result longer than limit.
  cli::AppendPrintable(text.substr(0, limit), out);
  if (text.size() > limit) out += "...";
  return out;
}

MetricsReply AnswerMetricsRequest(std::string_view head,
                                  const std::function<std::string()>& render) {
  constexpr std::string_view kText = "text/plain; charset=utf-8";
  std::size_t eol = head.find('\n');
  std::string_view line = head.substr(0, eol);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // METHOD SP TARGET SP HTTP/1.x, nothing more.
  std::size_t sp1 = line.find(' ');
  std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp1 == 0 || sp2 == std::string_view::npos || sp2 == sp1 + 1 || line.size() != sp2 + 9 ||
      line.substr(sp2 + 1, 7) != "HTTP/1.") {
    return {Reply("400 Bad Request", kText, "bad request\n", true, false), true};
  }
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  bool close = line.back() == '0';
  bool has_body = false;
  std::string_view rest = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 1);
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    std::string_view h = rest.substr(0, end);
    if (StartsNoCase(h, "connection:") && ContainsNoCase(h, "close")) close = true;
    if (StartsNoCase(h, "content-length:")) {
      has_body = has_body || h.find_first_of("123456789") != std::string_view::npos;
    }
    if (StartsNoCase(h, "transfer-encoding:")) has_body = true;
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  // A body is never read: the connection ends after the answer instead.
  close = close || has_body;
  bool head_only = method == "HEAD";
  if (method != "GET" && !head_only) {
    return {Reply("405 Method Not Allowed", kText, "only GET and HEAD\n", close, false,
                  "Allow: GET, HEAD"),
            close};
  }
  if (TargetPath(target) != "/metrics") {
    return {
        Reply("404 Not Found", kText, "not found; the metrics are at /metrics\n", close, head_only),
        close};
  }
  return {Reply("200 OK", "text/plain; version=0.0.4; charset=utf-8", render(), close, head_only),
          close};
}

std::string RequestTooLargeReply() {
  // Announces the close because the rest of the oversized request is never parsed, so no later
  // request could be found behind it.
  return Reply("431 Request Header Fields Too Large", "text/plain; charset=utf-8",
               "request over 8 KiB\n", true, false);
}

}  // namespace varnholt::http

// The HTTP text the exporter takes from outside: a request head from
// anyone who reaches the metrics endpoint, and a response head from an
// Alertmanager. Every request gets one well-formed answer whose
// Content-Length is its body, with "Connection: close" exactly when the
// connection is to end; a parsed response has a status of three digits;
// what goes into a message is printable and bounded.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "http/http_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace varnholt::http;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string page = "varnholt_build_info{version=\"1.0\"} 1\n";

  MetricsReply reply = AnswerMetricsRequest(input, [&page] { return page; });
  std::string_view bytes = reply.bytes;
  FUZZ_CHECK(bytes.substr(0, 9) == "HTTP/1.1 ");
  std::string_view status = bytes.substr(9, 3);
  FUZZ_CHECK(status == "200" || status == "400" || status == "404" || status == "405");
  std::size_t head_end = bytes.find("\r\n\r\n");
  FUZZ_CHECK(head_end != std::string_view::npos);
  std::string_view head = bytes.substr(0, head_end);
  std::string_view body = bytes.substr(head_end + 4);
  bool head_only = input.substr(0, 5) == "HEAD " && status != "400";
  std::size_t length_at = head.find("\r\nContent-Length: ");
  FUZZ_CHECK(length_at != std::string_view::npos);
  std::string_view length = head.substr(length_at + 18);
  length = length.substr(0, length.find('\r'));
  FUZZ_CHECK(head_only ? body.empty() : length == std::to_string(body.size()));
  FUZZ_CHECK(reply.close == (head.find("\r\nConnection: close") != std::string_view::npos));
  FUZZ_CHECK(status != "200" || head_only || body == page);
  // The answer's head is ours alone: nothing of the request is echoed.
  FUZZ_CHECK(head.size() < 200);

  std::optional<ResponseHead> response = ParseResponseHead(input);
  if (response) FUZZ_CHECK(response->status >= 100 && response->status <= 999);

  std::string shown = PrintableStart(input, 200);
  FUZZ_CHECK(shown.size() <= 4 * 200 + 3);
  for (char c : shown) FUZZ_CHECK(c >= 0x20 && c < 0x7f);
  return 0;
}

// The metrics endpoint's answers to request heads, apart from any socket.
#include "http/http_text.h"

#include <gtest/gtest.h>

#include <string>

namespace varnholt::http {
namespace {

TEST(MetricsRequest, AnswersOnlyGetOfMetrics) {
  auto render = [] { return std::string("m 1\n"); };
  struct Case {
    const char* head;
    const char* status;
    bool close;
    bool body;
  };
  const Case cases[] = {
      {"GET /metrics HTTP/1.1\r\nHost: x", "HTTP/1.1 200 OK", false, true},
      {"GET /metrics?x=1 HTTP/1.1", "HTTP/1.1 200 OK", false, true},
      {"GET /metrics HTTP/1.0", "HTTP/1.1 200 OK", true, true},
      {"GET /metrics HTTP/1.1\r\nConnection: close", "HTTP/1.1 200 OK", true, true},
      {"HEAD /metrics HTTP/1.1", "HTTP/1.1 200 OK", false, false},
      {"GET / HTTP/1.1", "HTTP/1.1 404 Not Found", false, false},
      {"GET /metrics/x HTTP/1.1", "HTTP/1.1 404 Not Found", false, false},
      // Absolute-form, which a server must take whatever the authority.
      {"GET http://127.0.0.1:9470/metrics HTTP/1.1", "HTTP/1.1 200 OK", false, true},
      {"GET HTTP://[::1]:9470/metrics?x=1 HTTP/1.1", "HTTP/1.1 200 OK", false, true},
      {"GET https://sensor.example/metrics HTTP/1.1", "HTTP/1.1 200 OK", false, true},
      {"HEAD http://sensor.example/metrics HTTP/1.1", "HTTP/1.1 200 OK", false, false},
      {"GET http://127.0.0.1:9470 HTTP/1.1", "HTTP/1.1 404 Not Found", false, false},
      {"GET http://127.0.0.1:9470?/metrics HTTP/1.1", "HTTP/1.1 404 Not Found", false, false},
      {"GET http://127.0.0.1:9470/metrics/x HTTP/1.1", "HTTP/1.1 404 Not Found", false, false},
      {"GET http:/metrics HTTP/1.1", "HTTP/1.1 404 Not Found", false, false},
      {"GET ftp://127.0.0.1/metrics HTTP/1.1", "HTTP/1.1 404 Not Found", false, false},
      {"POST /metrics HTTP/1.1\r\nContent-Length: 3", "HTTP/1.1 405", true, false},
      {"GET /metrics HTTP/1.1\r\nTransfer-Encoding: chunked", "HTTP/1.1 200 OK", true, true},
      {"\x16\x03\x01", "HTTP/1.1 400", true, false},
      {"GET /metrics", "HTTP/1.1 400", true, false},
      {"GET  /metrics HTTP/1.1", "HTTP/1.1 400", true, false},
      {"GET /metrics HTTP/1.1 x", "HTTP/1.1 400", true, false},
  };
  for (const Case& c : cases) {
    MetricsReply reply = AnswerMetricsRequest(c.head, render);
    EXPECT_EQ(reply.bytes.rfind(c.status, 0), 0u) << c.head << "\n" << reply.bytes;
    EXPECT_EQ(reply.close, c.close) << c.head;
    EXPECT_EQ(reply.bytes.find("Connection: close") != std::string::npos, c.close) << c.head;
    bool metrics_body =
        reply.bytes.size() > 4 && reply.bytes.substr(reply.bytes.size() - 4) == "m 1\n";
    EXPECT_EQ(metrics_body, c.body) << c.head;
  }
  EXPECT_EQ(RequestTooLargeReply().rfind("HTTP/1.1 431", 0), 0u);
}

}  // namespace
}  // namespace varnholt::http

#include "notify/records.h"

#include <cstdio>

namespace varnholt {

namespace {
// Room for the longest records (74 and 64 bytes) and their NUL.
constexpr std::size_t kConnectBufferSize = 126;
constexpr std::size_t kDisconnectBufferSize = 100;
}  // namespace

std::string FormatDottedAddress(const ConnectionInfo& info) {
  char text[16];
  const auto& a = info.client_address;
  int n = std::snprintf(text, sizeof text, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
  return std::string(text, static_cast<std::size_t>(n));
}

std::string FormatConnectRecord(const ConnectionInfo& info, const LocalTimestamp& t) {
  char text[kConnectBufferSize];
  // GBK of: \r\n发现目标:%s 攻击断口:%d 日期 %d-%d-%d 时间 %d:%d:%d\r\n
  int n = std::snprintf(text, sizeof text,
                        "\r\n\xb7\xa2\xcf\xd6\xc4\xbf\xb1\xea:%s \xb9\xa5\xbb\xf7\xb6\xcf\xbf\xda:%d"
                        " \xc8\xd5\xc6\xda %d-%d-%d \xca\xb1\xbc\xe4 %d:%d:%d\r\n",
                        FormatDottedAddress(info).c_str(), info.listen_port, t.year, t.month,
                        t.day, t.hour, t.minute, t.second);
  return std::string(text, static_cast<std::size_t>(n));
}

std::string FormatDisconnectRecord(const ConnectionInfo& info, const LocalTimestamp& t) {
  char text[kDisconnectBufferSize];
  // GBK of: 目标:%s 已经断开连接 日期 %d-%d-%d 时间 %d:%d:%d
  int n = std::snprintf(text, sizeof text,
                        "\xc4\xbf\xb1\xea:%s \xd2\xd1\xbe\xad\xb6\xcf\xbf\xaa\xc1\xac\xbd\xd3"
                        " \xc8\xd5\xc6\xda %d-%d-%d \xca\xb1\xbc\xe4 %d:%d:%d",
                        FormatDottedAddress(info).c_str(), t.year, t.month, t.day, t.hour,
                        t.minute, t.second);
  return std::string(text, static_cast<std::size_t>(n));
}

}  // namespace varnholt

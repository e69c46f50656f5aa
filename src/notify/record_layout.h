// The layout of the two connection records, written down once: the decoy's
// formatter builds records from these pieces and the exporter's reader
// parses them by the same pieces, so the two cannot drift apart.
//
// connect:    kConnectHead ADDRESS kPortLabel PORT kDateLabel Y-M-D kTimeLabel H:M:S kConnectTail
// disconnect: kDisconnectHead ADDRESS kGoneLabel kDateLabel Y-M-D kTimeLabel H:M:S
//
// ADDRESS is dotted decimal; every number is plain decimal without leading
// zeros. The texts are GBK. In log.log each LF is stored as CR LF, so the
// connect record's line ends read CR CR LF there.
#pragma once

#include <string_view>

namespace varnholt::record_layout {

inline constexpr std::string_view kConnectHead = "\r\n\xb7\xa2\xcf\xd6\xc4\xbf\xb1\xea:";  // \r\n发现目标:
inline constexpr std::string_view kPortLabel = " \xb9\xa5\xbb\xf7\xb6\xcf\xbf\xda:";     // " 攻击断口:"
inline constexpr std::string_view kConnectTail = "\r\n";

inline constexpr std::string_view kDisconnectHead = "\xc4\xbf\xb1\xea:";  // 目标:
inline constexpr std::string_view kGoneLabel =
    " \xd2\xd1\xbe\xad\xb6\xcf\xbf\xaa\xc1\xac\xbd\xd3";  // " 已经断开连接"

inline constexpr std::string_view kDateLabel = " \xc8\xd5\xc6\xda ";  // " 日期 "
inline constexpr std::string_view kTimeLabel = " \xca\xb1\xbc\xe4 ";  // " 时间 "
inline constexpr char kDateSeparator = '-';
inline constexpr char kTimeSeparator = ':';
inline constexpr char kAddressSeparator = '.';

// The longest records: 74 and 64 bytes.
inline constexpr std::size_t kMaxConnectRecord = 74;
inline constexpr std::size_t kMaxDisconnectRecord = 64;

}  // namespace varnholt::record_layout

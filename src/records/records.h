// The connection records, as GBK text, laid out as record_layout.h says.
#pragma once

#include <string>

#include "platform/clock.h"
#include "records/connection_info.h"

namespace varnholt::records {

// "\r\n发现目标:<address> 攻击断口:<port> 日期 <y>-<m>-<d> 时间 <h>:<m>:<s>\r\n"
std::string FormatConnectRecord(const ConnectionInfo& info, const platform::LocalTimestamp& time);

// "目标:<address> 已经断开连接 日期 <y>-<m>-<d> 时间 <h>:<m>:<s>", no line end.
std::string FormatDisconnectRecord(const ConnectionInfo& info,
                                   const platform::LocalTimestamp& time);

}  // namespace varnholt::records

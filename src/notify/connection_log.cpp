#include "notify/connection_log.h"

#include <mutex>
#include <string>

#include "notify/records.h"
#include "platform/console.h"
#include "platform/files.h"

namespace varnholt {

namespace {

// Serialises whole records, in the file and on the console alike.
std::mutex g_record_mutex;

// A record that cannot be stored is still on the console; say why, so that
// nothing is lost without a word.
void StoreRecord(const std::string& record) {
  auto result = platform::AppendText(kLogFileName, record);
  if (!result.stored) {
    platform::WriteErrorLine(std::string("varnholt: record not stored in ") + kLogFileName +
                             ": " + result.error);
  }
}

}  // namespace

void WriteConnectRecord(const ConnectionInfo& info, const LocalTimestamp& time) {
  std::string record = FormatConnectRecord(info, time);
  std::lock_guard<std::mutex> lock(g_record_mutex);
  platform::WriteConsoleLine(record);
  StoreRecord(record);
}

void WriteDisconnectRecord(const ConnectionInfo& info, const LocalTimestamp& time) {
  std::string record = FormatDisconnectRecord(info, time);
  std::lock_guard<std::mutex> lock(g_record_mutex);
  StoreRecord(record);
  platform::WriteConsoleLine(record);
}

}  // namespace varnholt

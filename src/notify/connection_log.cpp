#include "notify/connection_log.h"

#include <mutex>
#include <string>

#include "notify/records.h"
#include "platform/console.h"
#include "platform/files.h"

namespace varnholt {

namespace {

// Serialises each record's console lines and its append, so that records
// never mix in the file or on the console. Opening and closing log.log and
// all formatting happen outside it.
std::mutex g_record_mutex;

// A record that cannot be stored is still on the console; say why, so that
// nothing is lost without a word.
void FinishStoring(platform::AppendFile& log, bool appended) {
  if (appended && log.Close()) return;
  platform::WriteErrorLine(std::string("varnholt: record not stored in ") + kLogFileName + ": " +
                           log.Error());
}

}  // namespace

void WriteConnectRecord(const ConnectionInfo& info, const LocalTimestamp& time) {
  std::string record = FormatConnectRecord(info, time);
  platform::AppendFile log = platform::AppendFile::Open(kLogFileName);
  bool appended;
  {
    std::lock_guard<std::mutex> lock(g_record_mutex);
    platform::WriteConsoleLine(record);
    appended = log.Append(record);
  }
  FinishStoring(log, appended);
}

void WriteDisconnectRecord(const ConnectionInfo& info, const LocalTimestamp& time) {
  std::string record = FormatDisconnectRecord(info, time);
  platform::AppendFile log = platform::AppendFile::Open(kLogFileName);
  bool appended;
  {
    std::lock_guard<std::mutex> lock(g_record_mutex);
    appended = log.Append(record);
    platform::WriteConsoleLine(record);
  }
  FinishStoring(log, appended);
}

}  // namespace varnholt

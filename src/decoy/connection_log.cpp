#include "decoy/connection_log.h"

#include <mutex>
#include <string>

#include "records/records.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/text_mode.h"

namespace varnholt {

namespace {

// Serialises each record's console lines and its append, so that records
// never mix in the file or on the console. Opening and closing log.log,
// formatting and converting happen outside it: only the two writes are
// under it.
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
  platform::ConsoleLine line = platform::PrepareConsoleLine(record);
  std::string stored = platform::EncodeTextMode(record);
  platform::AppendFile log = platform::AppendFile::Open(kLogFileName);
  bool appended;
  {
    std::lock_guard<std::mutex> lock(g_record_mutex);
    platform::WritePreparedLine(line);
    appended = log.AppendStored(stored);
  }
  FinishStoring(log, appended);
}

void WriteDisconnectRecord(const ConnectionInfo& info, const LocalTimestamp& time) {
  std::string record = FormatDisconnectRecord(info, time);
  platform::ConsoleLine line = platform::PrepareConsoleLine(record);
  std::string stored = platform::EncodeTextMode(record);
  platform::AppendFile log = platform::AppendFile::Open(kLogFileName);
  bool appended;
  {
    std::lock_guard<std::mutex> lock(g_record_mutex);
    appended = log.AppendStored(stored);
    platform::WritePreparedLine(line);
  }
  FinishStoring(log, appended);
}

}  // namespace varnholt

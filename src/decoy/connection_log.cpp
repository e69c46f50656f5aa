#include "decoy/connection_log.h"

#include <mutex>
#include <string>

#include "platform/console.h"
#include "platform/files.h"
#include "platform/text_mode.h"
#include "records/records.h"

namespace varnholt::decoy {

namespace {

// Serialises each record's console lines and its append, so that records
// never mix in the file or on the console. Opening and closing log.log,
// formatting and converting happen outside it: only the two writes are
// under it.
std::mutex g_record_mutex;

// Appends a record to the log opened for it; an open that failed is the
// record's failure.
platform::Status Append(platform::Result<platform::AppendFile>& log, std::string_view stored) {
  if (!log) return log.failure();
  return log->AppendStored(stored);
}

// A record that cannot be stored is still on the console; say why, so that
// nothing is lost without a word. The failure names log.log itself.
void SayNotStored(const platform::Status& failed) {
  platform::WriteErrorLine("varnholt: record not stored in " + failed.error());
}

void FinishStoring(platform::Result<platform::AppendFile>& log, const platform::Status& appended) {
  if (!appended) return SayNotStored(appended);
  if (platform::Status closed = log->Close(); !closed) SayNotStored(closed);
}

// Which of a record's two writes comes first: a connect is shown before it
// is stored, a disconnect after (connection_log.h).
enum class ConsoleFirst : bool { kNo, kYes };

// Shows record and appends it to log.log, in the order given, under one
// lock; what failed is said, the console line stands either way.
void WriteRecord(const std::string& record, ConsoleFirst console_first) {
  platform::ConsoleLine line = platform::PrepareConsoleLine(record);
  std::string stored = platform::EncodeTextMode(record);
  platform::Result<platform::AppendFile> log = platform::AppendFile::Open(kLogFileName);
  const platform::Status appended = [&] {
    std::lock_guard<std::mutex> lock(g_record_mutex);
    if (console_first == ConsoleFirst::kYes) platform::WritePreparedLine(line);
    platform::Status status = Append(log, stored);
    if (console_first == ConsoleFirst::kNo) platform::WritePreparedLine(line);
    return status;
  }();
  FinishStoring(log, appended);
}

}  // namespace

void WriteConnectRecord(const records::ConnectionInfo& info, const platform::LocalTimestamp& time) {
  WriteRecord(records::FormatConnectRecord(info, time), ConsoleFirst::kYes);
}

void WriteDisconnectRecord(const records::ConnectionInfo& info,
                           const platform::LocalTimestamp& time) {
  WriteRecord(records::FormatDisconnectRecord(info, time), ConsoleFirst::kNo);
}

}  // namespace varnholt::decoy

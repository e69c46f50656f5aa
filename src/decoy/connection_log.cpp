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

}  // namespace

void WriteConnectRecord(const records::ConnectionInfo& info, const platform::LocalTimestamp& time) {
  std::string record = records::FormatConnectRecord(info, time);
  platform::ConsoleLine line = platform::PrepareConsoleLine(record);
  std::string stored = platform::EncodeTextMode(record);
  platform::Result<platform::AppendFile> log = platform::AppendFile::Open(kLogFileName);
  const platform::Status appended = [&] {
    std::lock_guard<std::mutex> lock(g_record_mutex);
    platform::WritePreparedLine(line);
    return Append(log, stored);
  }();
  FinishStoring(log, appended);
}

void WriteDisconnectRecord(const records::ConnectionInfo& info,
                           const platform::LocalTimestamp& time) {
  std::string record = records::FormatDisconnectRecord(info, time);
  platform::ConsoleLine line = platform::PrepareConsoleLine(record);
  std::string stored = platform::EncodeTextMode(record);
  platform::Result<platform::AppendFile> log = platform::AppendFile::Open(kLogFileName);
  const platform::Status appended = [&] {
    std::lock_guard<std::mutex> lock(g_record_mutex);
    platform::Status status = Append(log, stored);
    platform::WritePreparedLine(line);
    return status;
  }();
  FinishStoring(log, appended);
}

}  // namespace varnholt::decoy

#include "decoy/dialogue.h"

#include <string>

#include "decoy/blocks.h"
#include "decoy/message_file.h"
#include "platform/console.h"
#include "platform/files.h"

namespace varnholt::decoy {

namespace {

// GBK of: 打开文件失败\r
constexpr char kOpenFailedText[] = "\xb4\xf2\xbf\xaa\xce\xc4\xbc\xfe\xca\xa7\xb0\xdc\r";

// One send of the whole block; a failed or short send is not retried.
template <std::size_t N>
bool SendWhole(const platform::Socket& connection, const DecoyBlock<N>& block) {
  return platform::SendBlock(connection, block.bytes.data(), N);
}

}  // namespace

DecoyOutcome ServeDecoy(platform::Socket& connection) {
  auto size = platform::QueryFileSize(kMessageFileName);
  if (size && *size > 0) return SendMessageFile(connection);
  return RunTelnetDecoy(connection);
}

DecoyOutcome SendMessageFile(const platform::Socket& connection) {
  auto file = platform::TextReader::Open(kMessageFileName);
  if (!file) {
    platform::WriteConsoleText(kOpenFailedText);
    return DecoyOutcome::kStop;
  }
  // One byte more than fits, so that the cut can tell a whole double-byte
  // character at the limit from half of one.
  MessageLineReader lines(std::move(*file), kMessageLineLimit + 1);
  std::string line;
  // A visitor that has gone, or stopped reading until a send timed out, gets
  // no further lines: each would wait out the send limit again and hold the
  // port for as many limits as the file has lines.
  while (lines.Next(line) && SendWhole(connection, BuildMessageBlock(line))) {
  }
  if (lines.Failed()) {
    platform::WriteErrorLine("varnholt: " + lines.Failed()->reason + "; the rest is not sent");
  }
  return DecoyOutcome::kFinished;
}

DecoyOutcome RunTelnetDecoy(platform::Socket& connection) {
  // A visitor that has gone simply misses the block; the dialogue goes on.
  SendWhole(connection, ThePromptBlock());
  char answer = 0;
  auto r = platform::ReceiveInTime(connection, &answer, 1);
  if (r && r->what == platform::Received::kData && (answer == 'y' || answer == 'Y')) {
    SendWhole(connection, TheWelcomeBlock());  // its failure shows in the final read
    return DecoyOutcome::kFinished;
  }
  connection.Close();
  return DecoyOutcome::kRefused;
}

}  // namespace varnholt::decoy

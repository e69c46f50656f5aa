// The portable half of files.h: the text-mode reader on top of a backend's
// raw reads, and what closing an append file reports.
#include "platform/files.h"

#include <algorithm>
#include <string>

#include "platform/internal/raw_file.h"

namespace varnholt::platform {

namespace {
constexpr std::size_t kChunk = 4096;
}

Result<TextReader> TextReader::Open(const char* name) {
  Result<FileHandle> file = OpenRegularForReading(name);
  if (!file) return file.failure();
  return TextReader(std::move(*file));
}

// Translates at most raw bytes of the file into out, which has room for raw
// characters and one more when a CR is held; returns how many.
std::size_t TextReader::Fill(std::size_t raw, char* out) {
  char chunk[kChunk];
  std::size_t n = ReadSome(file_, chunk, std::min(raw, kChunk));
  if (n == 0) {
    at_end_ = true;
    return decoder_.Finish(out);
  }
  std::size_t got = decoder_.Feed(std::string_view(chunk, n), out);
  if (decoder_.Ended()) at_end_ = true;
  return got;
}

std::size_t TextReader::Read(char* buffer, std::size_t size) {
  std::size_t given = 0;
  if (size > 0 && has_spare_) {
    buffer[given++] = spare_;
    has_spare_ = false;
  }
  while (given < size && !at_end_) {
    // Each raw byte gives at most one character, and a held CR one more,
    // so this never reads past what the wanted characters need, and what
    // it translates fits the caller's buffer; only a held CR with one
    // character wanted can give one more, kept for the next call.
    std::size_t wanted = size - given;
    if (decoder_.HoldsCr() && wanted == 1) {
      char two[2];
      std::size_t got = Fill(1, two);
      if (got > 0) buffer[given++] = two[0];
      if (got > 1) {
        spare_ = two[1];
        has_spare_ = true;
      }
      continue;
    }
    given += Fill(decoder_.HoldsCr() ? wanted - 1 : wanted, buffer + given);
  }
  return given;
}

Status AppendFile::Close() {
  if (Status closed = file_.Close(); !closed) {
    return Failure{std::string(name_) + ": " + closed.error()};
  }
  return {};
}

}  // namespace varnholt::platform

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
  return TextReader(std::move(*file), name);
}

// Translates at most raw bytes of the file into out, which has room for raw
// characters and one more when a CR is held; returns how many.
Result<std::size_t> TextReader::Fill(std::size_t raw, char* out) {
  char chunk[kChunk];
  Result<std::size_t> read = ReadSome(file_, name_, chunk, std::min(raw, kChunk));
  if (!read) return read;
  const std::size_t n = *read;
  if (n == 0) {
    at_end_ = true;
    return decoder_.Finish(out);
  }
  std::size_t got = decoder_.Feed(std::string_view(chunk, n), out);
  if (decoder_.Ended()) at_end_ = true;
  return got;
}

Result<std::size_t> TextReader::Read(char* buffer, std::size_t size) {
  if (failed_) return *failed_;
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
      Result<std::size_t> filled = Fill(1, two);
      if (!filled) return Fail(filled.failure());
      const std::size_t got = *filled;
      if (got > 0) buffer[given++] = two[0];
      if (got > 1) {
        spare_ = two[1];
        has_spare_ = true;
      }
      continue;
    }
    Result<std::size_t> filled = Fill(decoder_.HoldsCr() ? wanted - 1 : wanted, buffer + given);
    if (!filled) return Fail(filled.failure());
    given += *filled;
  }
  return given;
}

Failure TextReader::Fail(Failure failure) {
  failed_ = failure;
  at_end_ = true;
  return failure;
}

Status AppendFile::Close() {
  if (Status closed = file_.Close(); !closed) {
    return Failure{std::string(name_) + ": " + closed.error()};
  }
  return {};
}

}  // namespace varnholt::platform

// The text-mode reader on top of a backend's raw file.
#include <algorithm>
#include <cstring>
#include <string>

#include "platform/files.h"
#include "platform/internal/raw_file.h"
#include "platform/text_mode.h"

namespace varnholt::platform {

namespace {
constexpr std::size_t kChunk = 4096;
}

struct TextReader::Impl {
  explicit Impl(RawReadFile f) : file(std::move(f)) {}
  RawReadFile file;
  TextModeDecoder decoder;
  bool at_end = false;
  // A character translated but not yet handed out: a held CR and the byte
  // after it both became characters when only one was wanted.
  char spare = 0;
  bool has_spare = false;

  // Translates at most raw bytes of the file into out, which has room for
  // raw characters and one more when a CR is held; returns how many.
  std::size_t Fill(std::size_t raw, char* out) {
    char chunk[kChunk];
    std::size_t n = file.ReadSome(chunk, std::min(raw, kChunk));
    if (n == 0) {
      at_end = true;
      return decoder.Finish(out);
    }
    std::size_t got = decoder.Feed(std::string_view(chunk, n), out);
    if (decoder.Ended()) at_end = true;
    return got;
  }
};

TextReader::TextReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TextReader::TextReader(TextReader&&) noexcept = default;
TextReader& TextReader::operator=(TextReader&&) noexcept = default;
TextReader::~TextReader() = default;

std::optional<TextReader> TextReader::Open(const char* name) {
  RawReadFile file = RawReadFile::OpenRegular(name);
  if (!file.Valid()) return std::nullopt;
  return TextReader(std::make_unique<Impl>(std::move(file)));
}

std::size_t TextReader::Read(char* buffer, std::size_t size) {
  Impl& d = *impl_;
  std::size_t given = 0;
  if (size > 0 && d.has_spare) {
    buffer[given++] = d.spare;
    d.has_spare = false;
  }
  while (given < size && !d.at_end) {
    // Each raw byte gives at most one character, and a held CR one more,
    // so this never reads past what the wanted characters need, and what
    // it translates fits the caller's buffer; only a held CR with one
    // character wanted can give one more, kept for the next call.
    std::size_t wanted = size - given;
    if (d.decoder.HoldsCr() && wanted == 1) {
      char two[2];
      std::size_t got = d.Fill(1, two);
      if (got > 0) buffer[given++] = two[0];
      if (got > 1) {
        d.spare = two[1];
        d.has_spare = true;
      }
      continue;
    }
    given += d.Fill(d.decoder.HoldsCr() ? wanted - 1 : wanted, buffer + given);
  }
  return given;
}

}  // namespace varnholt::platform

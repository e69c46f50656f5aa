// The text-mode reader on top of a backend's raw file.
#include <algorithm>
#include <cstring>
#include <string>

#include "platform/files.h"
#include "platform/raw_file.h"
#include "platform/text_mode.h"

namespace varnholt::platform {

struct TextReader::Impl {
  explicit Impl(RawReadFile f) : file(std::move(f)) {}
  RawReadFile file;
  TextModeDecoder decoder;
  std::string ready;  // translated, not yet handed out
  std::size_t ready_pos = 0;
  bool at_end = false;

  // Translates more of the file, reading at most raw bytes of it.
  void Fill(std::size_t raw) {
    char chunk[4096];
    std::size_t n = file.ReadSome(chunk, std::min(raw, sizeof chunk));
    if (n == 0) {
      decoder.Finish(ready);
      at_end = true;
    } else if (!decoder.Feed(std::string_view(chunk, n), ready)) {
      at_end = true;
    }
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
  while (given < size) {
    if (d.ready_pos == d.ready.size()) {
      d.ready.clear();
      d.ready_pos = 0;
      if (d.at_end) break;
      // Each raw byte gives at most one character, and a held CR one more,
      // so this never reads past what the wanted characters need.
      std::size_t wanted = size - given;
      d.Fill(d.decoder.HoldsCr() && wanted > 1 ? wanted - 1 : wanted);
      continue;
    }
    std::size_t take = std::min(size - given, d.ready.size() - d.ready_pos);
    std::memcpy(buffer + given, d.ready.data() + d.ready_pos, take);
    d.ready_pos += take;
    given += take;
  }
  return given;
}

}  // namespace varnholt::platform

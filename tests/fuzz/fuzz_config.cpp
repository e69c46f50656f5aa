// config.ini from raw bytes to settings: the text-mode translation in
// arbitrary chunk splits, the two size-limited texts, the settings read
// from them, and the same file read through the program's own readers.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "config/config_file.h"
#include "fuzz_support.h"
#include "platform/files.h"
#include "platform/text_mode.h"

namespace varnholt {
namespace {

using fuzz::Random;

std::string DecodeInChunks(std::string_view raw, Random& random, std::size_t max_chunk) {
  platform::TextModeDecoder decoder;
  std::string out;
  std::size_t pos = 0;
  while (pos < raw.size()) {
    // Empty chunks too: a read that returned nothing must change nothing.
    std::size_t n = std::min(raw.size() - pos, random.Below(max_chunk + 1));
    bool more = decoder.Feed(raw.substr(pos, n), out);
    FUZZ_CHECK(more == !decoder.Ended());
    pos += n;
    if (!more) {
      // Nothing after Ctrl-Z belongs to the text, however much follows.
      std::size_t before = out.size();
      FUZZ_CHECK(!decoder.Feed(raw.substr(pos), out));
      FUZZ_CHECK(out.size() == before);
      break;
    }
  }
  decoder.Finish(out);
  return out;
}

std::size_t CountPairs(std::string_view s, std::string_view pair) {
  std::size_t n = 0;
  for (std::size_t i = s.find(pair); i != std::string_view::npos; i = s.find(pair, i + 1)) ++n;
  return n;
}

// The original reader: a buffer pre-set to "0" and NULs, up to limit
// characters copied over it, then read as a C string.
std::string ReferenceConfigText(std::string_view translated, std::size_t limit) {
  std::vector<char> buffer(limit + 1, '\0');
  buffer[0] = '0';
  std::copy_n(translated.begin(), std::min(limit, translated.size()), buffer.begin());
  return std::string(buffer.data());
}

// The port list as fields between dashes: the field after the last dash is
// not an entry, and the first empty field ends the list.
std::vector<std::string_view> ReferenceEntries(std::string_view list) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  for (std::size_t dash; (dash = list.find('-', start)) != std::string_view::npos;
       start = dash + 1) {
    fields.push_back(list.substr(start, dash - start));
  }
  auto end =
      std::find_if(fields.begin(), fields.end(), [](std::string_view f) { return f.empty(); });
  fields.erase(end, fields.end());
  return fields;
}

// atoi's value where the C library can tell it exactly (no overflow).
bool ReferenceAtoi(std::string_view entry, long long& value) {
  std::string copy(entry);
  const char* p = copy.c_str();
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  if (*p == '+' || *p == '-') ++p;
  std::size_t digits = 0;
  while (p[digits] >= '0' && p[digits] <= '9') ++digits;
  if (digits > 18) return false;
  value = std::strtoll(copy.c_str(), nullptr, 10);
  return true;
}

void CheckStartupConfig(std::string_view text) {
  config::StartupConfig config = config::ParseStartupConfig(text);
  FUZZ_CHECK(config.hide_console == (text.size() >= 12 && text[11] == '0'));

  std::string_view list = text.size() > 26 ? text.substr(26) : std::string_view();
  // Every entry takes at least one character and its dash.
  FUZZ_CHECK(config.ports.size() <= list.size() / 2);
  FUZZ_CHECK(config::SplitPortList(list) == config.ports);

  std::vector<std::string_view> entries = ReferenceEntries(list);
  FUZZ_CHECK(entries.size() == config.ports.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    FUZZ_CHECK(config::AtoiWrapping(entries[i]) == config.ports[i]);
    long long expected = 0;
    if (ReferenceAtoi(entries[i], expected)) {
      FUZZ_CHECK(static_cast<std::uint32_t>(config.ports[i]) ==
                 static_cast<std::uint32_t>(expected));
    }
  }
}

// Reads want characters through the platform's reader and checks that it
// took no more of the file than those characters need.
std::string ReadThroughPlatform(const std::string& path, std::string_view raw, std::size_t want) {
  int expected_fd = fuzz::NextFreeDescriptor();
  auto reader = platform::TextReader::Open(path.c_str());
  FUZZ_CHECK(reader.ok());
  std::string got(want + 1, '\x7f');
  platform::Result<std::size_t> read = reader->Read(got.data(), want);
  FUZZ_CHECK(read.ok());
  std::size_t n = *read;
  FUZZ_CHECK(n <= want);
  FUZZ_CHECK(got[want] == '\x7f');
  got.resize(n);
  if (fuzz::DescriptorIsFile(expected_fd, path)) {
    off_t taken = ::lseek(expected_fd, 0, SEEK_CUR);
    FUZZ_CHECK(taken >= 0);
    FUZZ_CHECK(static_cast<std::size_t>(taken) <= fuzz::RawBytesNeeded(raw, want));
  }
  return got;
}

}  // namespace
}  // namespace varnholt

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace varnholt;
  std::string_view raw(reinterpret_cast<const char*>(data), size);

  // The translation does not depend on how the bytes arrive.
  fuzz::Random random(data, size);
  std::string decoded = fuzz::ReferenceDecode(raw);
  FUZZ_CHECK(DecodeInChunks(raw, random, raw.size()) == decoded);
  FUZZ_CHECK(DecodeInChunks(raw, random, 1) == decoded);
  FUZZ_CHECK(DecodeInChunks(raw, random, 7) == decoded);

  // Every CR LF of the file became one LF; a CR LF in the text comes only
  // from a CR that stood before a CR LF.
  std::string_view kept = raw.substr(0, raw.find('\x1a'));
  FUZZ_CHECK(decoded.size() == kept.size() - CountPairs(kept, "\r\n"));
  FUZZ_CHECK(CountPairs(decoded, "\r\n") == CountPairs(kept, "\r\r\n"));

  // What a text-mode write stores reads back as it was written.
  std::string encoded = platform::EncodeTextMode(decoded);
  FUZZ_CHECK(encoded.size() == decoded.size() + static_cast<std::size_t>(std::count(
                                                    decoded.begin(), decoded.end(), '\n')));
  FUZZ_CHECK(fuzz::ReferenceDecode(encoded) == decoded);

  std::string startup = config::ConfigText(decoded, config::kStartupTextLimit);
  std::string alarm = config::ConfigText(decoded, config::kAlarmTextLimit);
  for (const std::string* text : {&startup, &alarm}) {
    FUZZ_CHECK(text->find('\0') == std::string::npos);
  }
  FUZZ_CHECK(startup.size() <= config::kStartupTextLimit);
  FUZZ_CHECK(alarm.size() <= config::kAlarmTextLimit);
  FUZZ_CHECK(startup == ReferenceConfigText(decoded, config::kStartupTextLimit));
  FUZZ_CHECK(alarm == ReferenceConfigText(decoded, config::kAlarmTextLimit));
  FUZZ_CHECK(startup.compare(0, alarm.size(), alarm) == 0);

  CheckStartupConfig(startup);
  bool ring = config::ParseAlarmFlag(alarm);
  FUZZ_CHECK(ring == (alarm.size() >= 20 && alarm[19] == '1'));
  FUZZ_CHECK(ring == config::ParseAlarmFlag(startup));

  // The same bytes as config.ini, read the way the program reads it. The
  // readers name the file without a path, so the current directory moves
  // to the scratch directory for these calls only.
  auto& scratch = fuzz::ScratchDir::Get();
  std::string path = scratch.File(config::kConfigFileName);
  fuzz::WriteWholeFile(path, data, size);
  for (std::size_t want : {config::kAlarmTextLimit, config::kStartupTextLimit}) {
    FUZZ_CHECK(ReadThroughPlatform(path, raw, want) == decoded.substr(0, want));
  }
  int home = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  FUZZ_CHECK(home >= 0);
  FUZZ_CHECK(::chdir(scratch.path().c_str()) == 0);
  config::StartupConfig loaded = config::LoadStartupConfig();
  bool read_ring = config::ReadAlarmFlag();
  FUZZ_CHECK(::fchdir(home) == 0);
  ::close(home);
  config::StartupConfig expected = config::ParseStartupConfig(startup);
  FUZZ_CHECK(loaded.hide_console == expected.hide_console);
  FUZZ_CHECK(loaded.ports == expected.ports);
  FUZZ_CHECK(read_ring == ring);
  return 0;
}

// nlohmann-json reads and writes the cursor: it is small and written a few
// times a second at most, so clarity wins over speed here.
#include "export/follow/cursor.h"

#include <nlohmann/json.hpp>

#include "platform/atomic_file.h"

namespace varnholt::exporter {

namespace {

// ParseCursor accepts no other value, so raising this makes LoadCursor fail on cursor files saved
// before.
constexpr int kVersion = 1;
constexpr std::size_t kMaxCursorFile = 64 * 1024;

}  // namespace

std::uint64_t Fingerprint(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325u;
  // Without the cast, a byte from 0x80 up would be sign-extended where char is signed and flip the
  // upper bits too, so the same bytes would fingerprint differently across platforms.
  for (char c : bytes) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3u;
  return h;
}

std::string SerializeCursor(const Cursor& cursor, std::string_view log_path) {
  nlohmann::json j;
  j["version"] = kVersion;
  // ParseCursor does not read this field back, so a path altered by the replacement below cannot
  // keep a cursor from loading.
  j["log"] = std::string(log_path);
  j["device"] = cursor.identity.device;
  j["index"] = cursor.identity.index;
  j["offset"] = cursor.offset;
  j["fingerprint"] = cursor.fingerprint;
  j["fingerprint_length"] = cursor.fingerprint_length;
  // Replaced rather than failing on a path that is not UTF-8.
  return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

platform::Result<Cursor> ParseCursor(std::string_view text) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return platform::Failure{"not JSON"};
  std::string error;
  // Fetches one required field. Negative numbers, fractions and strings fail the unsigned check,
  // and error then holds the reason.
  auto number = [&](const char* name, std::uint64_t& out) {
    auto it = j.find(name);
    if (it == j.end() || !it->is_number_unsigned()) {
      error = std::string("no number \"") + name + "\"";
      return false;
    }
    out = it->get<std::uint64_t>();
    return true;
  };
  std::uint64_t version = 0;
  std::uint64_t length = 0;
  Cursor c;
  // The chain stops at the first field that fails, so error names that one.
  if (!number("version", version) || !number("device", c.identity.device) ||
      !number("index", c.identity.index) || !number("offset", c.offset) ||
      !number("fingerprint", c.fingerprint) || !number("fingerprint_length", length)) {
    return platform::Failure{error};
  }
  if (version != kVersion) {
    return platform::Failure{"version " + std::to_string(version) + ", expected " +
                             std::to_string(kVersion)};
  }
  // Keeps the limits declared on Cursor: with offset 40, a length of 41 is refused although it is
  // under 64. The bound also makes the narrowing to 32 bits below lossless.
  if (length > kFingerprintBytes || length > c.offset) {
    return platform::Failure{"fingerprint_length out of range"};
  }
  c.fingerprint_length = static_cast<std::uint32_t>(length);
  return c;
}

platform::Result<std::optional<Cursor>> LoadCursor(const std::string& path) {
  platform::Result<std::optional<std::string>> text =
      platform::ReadSmallFile(path.c_str(), kMaxCursorFile);
  if (!text) return text.failure();
  // A missing file is a success holding nullopt, so the caller can tell it from a cursor that is
  // there but unusable.
  if (!*text) return std::optional<Cursor>();
  platform::Result<Cursor> cursor = ParseCursor(**text);
  if (!cursor) return platform::Failure{path + " is not usable (" + cursor.error() + ")"};
  return std::optional<Cursor>(*cursor);
}

platform::Status SaveCursor(const std::string& path, const Cursor& cursor,
                            std::string_view log_path) {
  return platform::ReplaceFileAtomically(path.c_str(), SerializeCursor(cursor, log_path));
}

}  // namespace varnholt::exporter

// The exporter's cursor: which file it reads (its identity, and a
// fingerprint of its first bytes to tell a reused identity from the same
// file) and the offset up to which every record has been delivered. Kept in
// a small JSON file that is replaced as a whole.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file_identity.h"
#include "platform/result.h"

namespace varnholt::exporter {

struct Cursor {
  platform::FileIdentity identity;
  std::uint64_t offset = 0;
  std::uint64_t fingerprint = 0;         // of the file's first fingerprint_length bytes
  std::uint32_t fingerprint_length = 0;  // at most kFingerprintBytes, at most offset
};

inline constexpr std::uint32_t kFingerprintBytes = 64;

// FNV-1a, 64 bits.
std::uint64_t Fingerprint(std::string_view bytes);

std::string SerializeCursor(const Cursor& cursor, std::string_view log_path);

// The cursor in text; a failure says why text is not a cursor this program
// wrote.
platform::Result<Cursor> ParseCursor(std::string_view text);

// The cursor in the file at path; nullopt when there is no such file; a
// failure, naming the file, when it cannot be read ("s: Permission
// denied") or is not a cursor ("s is not usable (not JSON)").
platform::Result<std::optional<Cursor>> LoadCursor(const std::string& path);

// Replaces the file at path as a whole; a failure says why not, naming the
// file.
platform::Status SaveCursor(const std::string& path, const Cursor& cursor,
                            std::string_view log_path);

}  // namespace varnholt::exporter

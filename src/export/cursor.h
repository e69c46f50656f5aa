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

// False when text is not a cursor this program wrote; error says why.
bool ParseCursor(std::string_view text, Cursor& cursor, std::string& error);

enum class CursorLoad { kLoaded, kMissing, kFailed };

CursorLoad LoadCursor(const std::string& path, Cursor& cursor, std::string& error);

bool SaveCursor(const std::string& path, const Cursor& cursor, std::string_view log_path,
                std::string& error);

}  // namespace varnholt::exporter

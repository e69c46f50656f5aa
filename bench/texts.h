// The bytes a visitor of the decoy must receive, shared by the load
// generator (which checks them) and the baseline server (which sends them).
// GBK, written as escapes so that the source stays ASCII.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

namespace varnholt::bench {

constexpr std::size_t kPromptBlockSize = 1024;
constexpr std::size_t kWelcomeBlockSize = 1024;

// The Telnet client's greeting and the y/n question, 150 bytes.
constexpr std::string_view kPromptText =
    "\xBB\xB6\xD3\xAD\xCA\xB9\xD3\xC3"
    " Microsoft Telnet Client\r\n\r\nEscape "
    "\xD7\xD6\xB7\xFB\xCA\xC7"
    " 'CTRL+]'\r\n\r\n"
    "\xC4\xFA\xBD\xAB\xD2\xAA\xB0\xD1\xC4\xFA\xB5\xC4\xC3\xDC\xC2\xEB\xD0\xC5\xCF\xA2\xCB\xCD\xB5\xBD"
    " Internet "
    "\xC7\xF8\xC4\xDA\xB5\xC4\xD2\xBB\xCC\xA8\xD4\xB6\xB3\xCC\xBC\xC6\xCB\xE3\xBB\xFA\xC9\xCF\xA1\xA3"
    "\xD5\xE2\xBF\xC9\xC4\xDC\xB2\xBB\xB0\xB2\xC8\xAB\xA1\xA3\xC4\xFA\xBB\xB9\xD2\xAA\xCB\xCD\xC2\xF0"
    "(y/n):";
static_assert(kPromptText.size() == 150);

// The welcome banner's first three lines, then the prompt line's fixed
// parts around the 15-character computer name.
constexpr std::string_view kWelcomeHead =
    "*===============================================================\r\n"
    "Welcome to Microsoft Telnet Server.\r\n"
    "*===============================================================\r\n";
constexpr std::string_view kWelcomePromptPrefix = "C:Documents and SettingsAdministrator.";
constexpr std::string_view kWelcomePromptSuffix = ">\r\n";
constexpr std::size_t kComputerNameSize = 15;
constexpr std::size_t kWelcomeTextSize = kWelcomeHead.size() + kWelcomePromptPrefix.size() +
                                         kComputerNameSize + kWelcomePromptSuffix.size();
static_assert(kWelcomeTextSize == 225);

// Connect and disconnect records as they lie in log.log (LF already
// stored as CR LF), printf formats: address, port, date and time.
constexpr const char* kConnectRecordFormat =
    "\r\r\n"
    "\xB7\xA2\xCF\xD6\xC4\xBF\xB1\xEA"
    ":%s "
    "\xB9\xA5\xBB\xF7\xB6\xCF\xBF\xDA"
    ":%d "
    "\xC8\xD5\xC6\xDA"
    " %d-%d-%d "
    "\xCA\xB1\xBC\xE4"
    " %d:%d:%d\r\r\n";
constexpr const char* kDisconnectRecordFormat =
    "\xC4\xBF\xB1\xEA"
    ":%s "
    "\xD2\xD1\xBE\xAD\xB6\xCF\xBF\xAA\xC1\xAC\xBD\xD3"
    " "
    "\xC8\xD5\xC6\xDA"
    " %d-%d-%d "
    "\xCA\xB1\xBC\xE4"
    " %d:%d:%d";

// Fills block with the prompt text and NUL bytes.
inline void FillPromptBlock(char (&block)[kPromptBlockSize]) {
  std::memset(block, 0, sizeof block);
  std::memcpy(block, kPromptText.data(), kPromptText.size());
}

// Fills block with the welcome text for a 15-character computer name.
inline void FillWelcomeBlock(char (&block)[kWelcomeBlockSize], std::string_view name) {
  std::memset(block, 0, sizeof block);
  std::size_t at = 0;
  for (std::string_view part : {kWelcomeHead, kWelcomePromptPrefix, name, kWelcomePromptSuffix}) {
    std::memcpy(block + at, part.data(), part.size());
    at += part.size();
  }
}

// True when block is a welcome block: exact first three lines, the fourth
// line's fixed prefix and suffix around 15 printable characters, then NULs.
inline bool IsWelcomeBlock(const char* block, std::size_t size) {
  if (size != kWelcomeBlockSize) return false;
  std::string_view b(block, size);
  std::size_t at = 0;
  auto take = [&](std::string_view part) {
    if (b.substr(at, part.size()) != part) return false;
    at += part.size();
    return true;
  };
  if (!take(kWelcomeHead) || !take(kWelcomePromptPrefix)) return false;
  for (std::size_t i = 0; i < kComputerNameSize; ++i, ++at) {
    auto c = static_cast<unsigned char>(b[at]);
    if (c < 0x21 || c == 0x7F) return false;
  }
  if (!take(kWelcomePromptSuffix)) return false;
  for (; at < size; ++at) {
    if (b[at] != '\0') return false;
  }
  return true;
}

}  // namespace varnholt::bench

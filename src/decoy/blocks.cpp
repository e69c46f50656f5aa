#include "decoy/blocks.h"

#include <cstring>
#include <string>

namespace varnholt::decoy {

namespace {

// GBK of: 欢迎使用 Microsoft Telnet Client\r\n\r\nEscape 字符是 'CTRL+]'\r\n\r\n
//         您将要把您的密码信息送到 Internet 区内的一台远程计算机上。
//         这可能不安全。您还要送吗(y/n):
constexpr char kPromptText[] =
    "\xbb\xb6\xd3\xad\xca\xb9\xd3\xc3 Microsoft Telnet Client\r\n\r\n"
    "Escape \xd7\xd6\xb7\xfb\xca\xc7 'CTRL+]'\r\n\r\n"
    "\xc4\xfa\xbd\xab\xd2\xaa\xb0\xd1\xc4\xfa\xb5\xc4\xc3\xdc\xc2\xeb\xd0\xc5\xcf\xa2\xcb\xcd\xb5"
    "\xbd"
    " Internet "
    "\xc7\xf8\xc4\xda\xb5\xc4\xd2\xbb\xcc\xa8\xd4\xb6\xb3\xcc\xbc\xc6\xcb\xe3\xbb\xfa\xc9\xcf"
    "\xa1\xa3"
    "\xd5\xe2\xbf\xc9\xc4\xdc\xb2\xbb\xb0\xb2\xc8\xab\xa1\xa3\xc4\xfa\xbb\xb9\xd2\xaa\xcb\xcd\xc2"
    "\xf0"
    "(y/n):";
static_assert(sizeof kPromptText - 1 == 150);

// A made-up but plausible machine name: a decoy never tells a visitor
// anything true about the host it runs on.
#define VARNHOLT_COMPUTER_NAME "FILESRV-HQ-2003"
static_assert(sizeof VARNHOLT_COMPUTER_NAME - 1 == 15);

#define VARNHOLT_RULE "*===============================================================\r\n"
constexpr char kWelcomeText[] =
    VARNHOLT_RULE "Welcome to Microsoft Telnet Server.\r\n" VARNHOLT_RULE
                  "C:Documents and SettingsAdministrator." VARNHOLT_COMPUTER_NAME ">\r\n";
#undef VARNHOLT_RULE
#undef VARNHOLT_COMPUTER_NAME
static_assert(sizeof kWelcomeText - 1 == 225);

template <std::size_t N>
DecoyBlock<N> BlockOf(std::string_view text) {
  // The braces in DecoyBlock zero the array, so whatever the copy leaves is already NUL padding.
  // The copy has no bounds check: text must not exceed N, as the 150 and 225 bytes here do not
  // exceed 1024.
  DecoyBlock<N> block;
  std::memcpy(block.bytes.data(), text.data(), text.size());
  return block;
}

bool IsGbkLeadByte(char c) {
  auto b = static_cast<unsigned char>(c);
  return b >= 0x81 && b <= 0xfe;
}

}  // namespace

std::string_view PromptText() { return {kPromptText, sizeof kPromptText - 1}; }
std::string_view WelcomeText() { return {kWelcomeText, sizeof kWelcomeText - 1}; }

const PromptBlock& ThePromptBlock() {
  // Built on the first call; C++ makes this initialisation safe when several threads arrive at
  // once.
  static const PromptBlock block = BlockOf<kPromptBlockSize>(PromptText());
  return block;
}

const WelcomeBlock& TheWelcomeBlock() {
  static const WelcomeBlock block = BlockOf<kWelcomeBlockSize>(WelcomeText());
  return block;
}

// Walks from the start because a trail byte can itself lie in the lead-byte range, so looking only
// at the bytes near the cut could not tell which they are. With limit 4, "abc" and a double-byte
// character stop at 3, since 3 + 2 passes the limit.
std::size_t GbkPrefixLength(std::string_view line, std::size_t limit) {
  if (line.size() <= limit) return line.size();
  std::size_t i = 0;
  while (i < limit) {
    // A lead byte that ends the line has no partner and counts as one byte.
    std::size_t width = IsGbkLeadByte(line[i]) && i + 1 < line.size() ? 2 : 1;
    if (i + width > limit) break;
    i += width;
  }
  return i;
}

MessageBlock BuildMessageBlock(std::string_view line) {
  MessageBlock block;
  std::size_t n = GbkPrefixLength(line, kMessageLineLimit);
  std::memcpy(block.bytes.data(), line.data(), n);
  // n is at most 8997, so CR and LF land at 8997 and 8998 at the latest and byte 8999 stays NUL.
  block.bytes[n] = '\r';
  block.bytes[n + 1] = '\n';
  return block;
}

}  // namespace varnholt::decoy

// The fixed-size blocks a visitor receives: a text, then NUL bytes up to the
// block's size, always sent whole.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace varnholt::decoy {

template <std::size_t N>
struct DecoyBlock {
  std::array<char, N> bytes{};
  static constexpr std::size_t kSize = N;
};

inline constexpr std::size_t kPromptBlockSize = 1024;
inline constexpr std::size_t kWelcomeBlockSize = 1024;
inline constexpr std::size_t kMessageBlockSize = 9000;
// The longest line that fits a message block with CR LF and a final NUL.
inline constexpr std::size_t kMessageLineLimit = kMessageBlockSize - 3;

using PromptBlock = DecoyBlock<kPromptBlockSize>;
using WelcomeBlock = DecoyBlock<kWelcomeBlockSize>;
using MessageBlock = DecoyBlock<kMessageBlockSize>;

// The Telnet client's notice that asks for y or n (150 GBK bytes).
std::string_view PromptText();
// The server's welcome banner: four lines, each ended by CR LF.
std::string_view WelcomeText();

const PromptBlock& ThePromptBlock();
const WelcomeBlock& TheWelcomeBlock();

// The bytes of line that fit within limit without splitting a GBK
// double-byte character.
std::size_t GbkPrefixLength(std::string_view line, std::size_t limit);

// One line of the message file (without its line end), cut to fit, then
// CR LF, then NUL bytes.
MessageBlock BuildMessageBlock(std::string_view line);

}  // namespace varnholt::decoy

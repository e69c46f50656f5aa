// Message.ini from raw bytes to the blocks a visitor receives: the lines
// read in text mode with their length cap, and the 9000-byte block built
// from each, cut only between GBK characters.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "decoy/blocks.h"
#include "decoy/message_file.h"
#include "fuzz_support.h"
#include "platform/files.h"

namespace varnholt {
namespace {

// The text's lines: LF ends one, a last line without LF still counts.
std::vector<std::string> ReferenceLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t lf = text.find('\n', start);
    if (lf == std::string::npos) lf = text.size();
    lines.push_back(text.substr(start, lf - start));
    start = lf + 1;
  }
  return lines;
}

std::size_t CharWidthAt(std::string_view line, std::size_t i) {
  auto b = static_cast<unsigned char>(line[i]);
  return b >= 0x81 && b <= 0xfe && i + 1 < line.size() ? 2 : 1;
}

// n cuts line between characters, and the character at n would not have
// fit within limit: no shorter cut than needed, no split character.
void CheckGbkCut(std::string_view line, std::size_t limit, std::size_t n) {
  FUZZ_CHECK(n <= line.size());
  if (line.size() <= limit) {
    FUZZ_CHECK(n == line.size());
    return;
  }
  FUZZ_CHECK(n <= limit);
  std::size_t i = 0;
  while (i < n) i += CharWidthAt(line, i);
  FUZZ_CHECK(i == n);
  FUZZ_CHECK(n + CharWidthAt(line, n) > limit);
}

// The block is the line's text cut as above, CR LF, then NULs to the end.
void CheckBlock(const decoy::MessageBlock& block, std::string_view full_line, std::size_t n) {
  static_assert(decoy::MessageBlock::kSize == 9000 && sizeof block.bytes == 9000);
  static_assert(decoy::kMessageLineLimit == 8997);
  static const decoy::MessageBlock kEmpty{};
  CheckGbkCut(full_line, decoy::kMessageLineLimit, n);
  const char* bytes = block.bytes.data();
  FUZZ_CHECK(std::memcmp(bytes, full_line.data(), n) == 0);
  FUZZ_CHECK(bytes[n] == '\r' && bytes[n + 1] == '\n');
  FUZZ_CHECK(std::memcmp(bytes + n + 2, kEmpty.bytes.data(), decoy::MessageBlock::kSize - n - 2) ==
             0);
}

std::vector<std::string> ReadLines(const std::string& path, std::size_t max_bytes) {
  auto reader = platform::TextReader::Open(path.c_str());
  FUZZ_CHECK(reader.ok());
  decoy::MessageLineReader lines(std::move(*reader), max_bytes);
  std::vector<std::string> out;
  std::string line = "left over";
  while (lines.Next(line)) {
    FUZZ_CHECK(line.size() <= max_bytes);
    out.push_back(line);
  }
  // At the end it stays at the end.
  FUZZ_CHECK(!lines.Next(line));
  return out;
}

}  // namespace
}  // namespace varnholt

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace varnholt;
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  std::string path = fuzz::ScratchDir::Get().File(decoy::kMessageFileName);
  fuzz::WriteWholeFile(path, data, size);

  std::vector<std::string> expected = ReferenceLines(fuzz::ReferenceDecode(raw));

  // The program's own cap (one byte over the block's room), and caps that
  // short inputs can reach, around the reader's 4096-byte chunks too.
  fuzz::Random random(data, size);
  const std::size_t caps[] = {decoy::kMessageLineLimit + 1, 0, 1, 2, 4095, 4096, 4097,
                              1 + random.Below(64)};
  for (std::size_t cap : caps) {
    std::vector<std::string> lines = ReadLines(path, cap);
    FUZZ_CHECK(lines.size() == expected.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      FUZZ_CHECK(lines[i] == std::string_view(expected[i]).substr(0, cap));
      if (cap == decoy::kMessageLineLimit + 1) {
        // The reader's cap leaves the cut as it would be on the whole line.
        std::size_t n = decoy::GbkPrefixLength(lines[i], decoy::kMessageLineLimit);
        FUZZ_CHECK(n == decoy::GbkPrefixLength(expected[i], decoy::kMessageLineLimit));
        CheckBlock(decoy::BuildMessageBlock(lines[i]), expected[i], n);
      }
    }
  }

  // The cut itself at limits that short lines reach.
  for (const std::string& line : expected) {
    const std::size_t limits[] = {0, 1, 2, 3, random.Below(line.size() + 2)};
    for (std::size_t limit : limits) CheckGbkCut(line, limit, decoy::GbkPrefixLength(line, limit));
  }
  return 0;
}

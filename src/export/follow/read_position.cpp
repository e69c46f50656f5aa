#include "export/follow/read_position.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "platform/standard_input.h"

namespace varnholt::exporter {

platform::Result<OpenedFile> OpenLogFile(const std::string& path) {
  platform::Result<platform::PositionedFile> file = platform::PositionedFile::Open(path.c_str());
  if (!file) return file.failure();
  platform::Result<platform::FileStatus> status = file->Status();
  if (!status) return status.failure();
  return OpenedFile{std::move(*file), *status};
}

bool FingerprintMatches(const platform::PositionedFile& file, const Cursor& cursor) {
  std::array<char, kFingerprintBytes> head{};
  platform::Result<std::size_t> n = file.ReadAt(0, head.data(), cursor.fingerprint_length);
  return n && *n == cursor.fingerprint_length &&
         Fingerprint(std::string_view(head.data(), *n)) == cursor.fingerprint;
}

void ReadPosition::Reposition(std::uint64_t offset, OpenedFile* file) {
  if (file != nullptr) {
    file_ = std::move(file->file);
    identity_ = file->status.identity;
    known_size_ = file->status.size;
    standard_input_ = false;
  }
  read_offset_ = offset;
  known_size_ = std::max(known_size_, offset);
  scanner_.Reset(offset);
  head_length_ = 0;
  head_changed_ = false;
  RefreshHead();
  if (offset > 0) scanner_.Tell(std::string_view(head_.data(), head_length_));
}

void ReadPosition::UseStandardInput() {
  Close();
  standard_input_ = true;
}

void ReadPosition::Close() {
  file_.Close();
  standard_input_ = false;
  identity_ = {};
  read_offset_ = 0;
  known_size_ = 0;
  scanner_.Reset(0);
  head_length_ = 0;
  head_changed_ = false;
}

platform::Result<std::size_t> ReadPosition::ReadMore(records::ScanOutput& out) {
  std::span<char> space = scanner_.Space();
  platform::Result<std::size_t> n = standard_input_
                                        ? platform::ReadStandardInput(space.data(), space.size())
                                        : file_.ReadAt(read_offset_, space.data(), space.size());
  if (!n || *n == 0) return n;
  // The file may have been truncated and written again since the last look
  // (copytruncate racing our read): then these bytes belong to the new
  // text, at an offset that means nothing there. They are left unread
  // until the look, which starts the file over.
  if (!standard_input_) {
    if (head_length_ < kFingerprintBytes) {
      RefreshHead();
    } else if (HeadDiffers()) {
      head_changed_ = true;
    }
    if (head_changed_) return std::size_t{0};
  }
  read_offset_ += *n;
  known_size_ = std::max(known_size_, read_offset_);
  scanner_.Scan(*n, out);
  return n;
}

ReadPosition::Look ReadPosition::LookAtName() {
  platform::Result<platform::FileStatus> now = platform::QueryRegularFile(name_.c_str());
  platform::Result<platform::FileStatus> open = file_.Status();
  if (!now || !open || now->identity != identity_) return Look::kReplaced;
  known_size_ = std::max(known_size_, open->size);
  if (open->size < read_offset_ || head_changed_) return Look::kTruncated;
  if (HeadDiffers()) return Look::kTruncated;
  return Look::kSame;
}

bool ReadPosition::HeadDiffers() const {
  if (head_length_ == 0) return false;
  std::array<char, kFingerprintBytes> head{};
  platform::Result<std::size_t> n = file_.ReadAt(0, head.data(), head_length_);
  return n && (*n < head_length_ || std::memcmp(head.data(), head_.data(), *n) != 0);
}

Cursor ReadPosition::CursorAt(std::uint64_t offset) const {
  Cursor cursor{identity_, offset, 0, 0};
  cursor.fingerprint_length =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(head_length_, offset));
  cursor.fingerprint = Fingerprint(std::string_view(head_.data(), cursor.fingerprint_length));
  return cursor;
}

// The head lets a truncation be seen that was followed by new records before
// we looked, and gives the cursor its fingerprint. It only grows while the
// file still begins with what it held.
void ReadPosition::RefreshHead() {
  if (standard_input_ || !file_.Valid() || head_length_ == kFingerprintBytes) return;
  std::array<char, kFingerprintBytes> head{};
  platform::Result<std::size_t> n = file_.ReadAt(0, head.data(), kFingerprintBytes);
  if (!n) return;
  if (*n < head_length_ || std::memcmp(head.data(), head_.data(), head_length_) != 0) {
    head_changed_ = true;
    return;
  }
  std::memcpy(head_.data(), head.data(), *n);
  head_length_ = static_cast<std::uint32_t>(*n);
}

}  // namespace varnholt::exporter

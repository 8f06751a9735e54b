// Buffered append file in text mode: each '\n' reaches the file as "\r\n" on
// every platform, because the files it writes follow the host's line format.
// The buffer is written out when full, on Flush and on Close.
#include "Platform.h"
#include "PlatformInternal.h"

namespace platform {
namespace {
constexpr intptr_t kNoFile = -1;
}  // namespace

TextAppendFile::TextAppendFile() : handle_(kNoFile), position_(0), used_(0) {}

TextAppendFile::~TextAppendFile() {
  Close();
}

bool TextAppendFile::Open(const char *path) {
  Close();
  if (path == nullptr) return false;
  int64_t size = 0;
  intptr_t handle = internal::OpenAppendFile(path, &size);
  if (handle == kNoFile) return false;
  handle_ = handle;
  position_ = size;
  used_ = 0;
  return true;
}

bool TextAppendFile::IsOpen() const {
  return handle_ != kNoFile;
}

void TextAppendFile::Write(const char *text, size_t length) {
  if (handle_ == kNoFile || text == nullptr) return;
  for (size_t i = 0; i < length; ++i) {
    // Room for two bytes, so "\r\n" never straddles a flush.
    if (used_ + 2 > sizeof(buffer_)) Flush();
    if (text[i] == '\n') {
      buffer_[used_++] = '\r';
      ++position_;
    }
    buffer_[used_++] = text[i];
    ++position_;
  }
}

int64_t TextAppendFile::Position() const {
  return position_;
}

void TextAppendFile::Flush() {
  if (handle_ == kNoFile || used_ == 0) return;
  internal::WriteWholeFile(handle_, buffer_, used_);
  used_ = 0;
}

void TextAppendFile::Close() {
  if (handle_ == kNoFile) return;
  Flush();
  internal::CloseFile(handle_);
  handle_ = kNoFile;
}

}  // namespace platform

#include "core/record_io.h"

#include <cerrno>
#include <new>

// The buffering, the same on every host; the host files supply ReadAt, WriteSome and
// StartWriteBack.

namespace core {

using platform::Condition;
using platform::MakeError;
using platform::NothingWritten;
using platform::ReadAt;
using platform::StartWriteBack;
using platform::WriteSome;

Result<Block> Block::Allocate(std::size_t spare) {
  std::unique_ptr<std::byte[]> bytes(new (std::nothrow) std::byte[kSize + spare]);
  if (bytes == nullptr) return std::unexpected(std::error_code(ENOMEM, std::generic_category()));
  return Block(std::move(bytes));
}

Status RecordReader::Refill(std::size_t need) {
  // What is left of the block moves to its start, and the record after it is read behind it.
  const std::size_t left = held_ - next_;
  std::memmove(block_.data(), block_.data() + next_, left);
  next_ = 0;
  held_ = left;
  while (held_ < need) {
    auto got = ReadAt(file_, std::span(block_.data() + held_, Block::kSize - held_), offset_);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return std::unexpected(MakeError(Condition::kEndedEarly));
    held_ += *got;
    offset_ += *got;
  }
  return {};
}

Status WriteWhole(const FileHandle& file, std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    auto put = WriteSome(file, bytes);
    if (!put) return std::unexpected(put.error());
    // A write that takes nothing would loop for ever; the disk is full.
    if (*put == 0) return std::unexpected(NothingWritten());
    bytes = bytes.subspan(*put);
  }
  return {};
}

Status RecordWriter::Write(std::size_t size) {
  if (auto written = WriteWhole(file_, std::span(block_.data(), size)); !written) return written;
  std::memmove(block_.data(), block_.data() + size, used_ - size);
  used_ -= size;
  written_ += size;
  if (written_ - sent_on_ >= kWriteBackEvery) {
    StartWriteBack(file_, sent_on_, written_ - sent_on_);
    sent_on_ = written_;
  }
  return {};
}

Status RecordWriter::Flush() {
  while (used_ >= Block::kSize) {
    if (auto written = WriteBlock(); !written) return written;
  }
  return Write(used_);
}

}  // namespace core

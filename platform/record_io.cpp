#include "platform/record_io.h"

#include <cerrno>
#include <new>

// The buffering, the same on every host; the host files supply ReadAt and WriteSome.

namespace platform {

Result<Block> Block::Allocate() {
  std::unique_ptr<std::byte[]> bytes(new (std::nothrow) std::byte[kSize]);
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

Status RecordWriter::Flush() {
  std::size_t done = 0;
  while (done < used_) {
    auto put = WriteSome(file_, std::span(block_.data() + done, used_ - done));
    if (!put) return std::unexpected(put.error());
    // A write that takes nothing would loop for ever; the disk is full.
    if (*put == 0) return std::unexpected(std::error_code(ENOSPC, std::generic_category()));
    done += *put;
  }
  used_ = 0;
  return {};
}

}  // namespace platform

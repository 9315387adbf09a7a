/*
 * Moves records between the caller and the host through one block, so that small records cost few
 * system calls. A file's direction is fixed when it is attached: reading drains the block from
 * block_start_ to block_end_ and refills it when empty, while writing appends at block_end_ and
 * empties it through FlushBlock. Written bytes may stay in memory until a later Write needs room
 * or FlushBlock is called directly.
 */
#include "platform/record_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

// The block buffering, the same on every host; the host files supply ReadFromHost and WriteToHost.

namespace platform {

void RecordFile::Attach(std::intptr_t handle, const char* name, bool writing) {
  handle_ = handle;
  name_ = name;
  writing_ = writing;
  block_start_ = block_end_ = 0;
}

Status RecordFile::Read(std::span<std::byte> record) {
  // Most records lie whole inside the block.
  if (block_end_ - block_start_ >= record.size()) {
    std::memcpy(record.data(), block_.data() + block_start_, record.size());
    block_start_ += record.size();
    return {};
  }
  std::size_t done = 0;
  while (done < record.size()) {
    if (block_start_ == block_end_) {
      auto got = ReadFromHost(block_);
      if (!got) return std::unexpected(got.error());
      // The end of the file gives this error even on a record boundary, so the caller has to know
      // how many records to ask for.
      if (*got == 0) return std::unexpected(MakeError(Condition::kEndedEarly));
      block_start_ = 0;
      block_end_ = *got;
    }
    std::size_t take = std::min(record.size() - done, block_end_ - block_start_);
    std::memcpy(record.data() + done, block_.data() + block_start_, take);
    block_start_ += take;
    done += take;
  }
  return {};
}

Status RecordFile::Write(std::span<const std::byte> record) {
  if (block_.size() - block_end_ >= record.size()) {
    std::memcpy(block_.data() + block_end_, record.data(), record.size());
    block_end_ += record.size();
    return {};
  }
  std::size_t done = 0;
  while (done < record.size()) {
    // A block that is exactly full waits here until another byte needs room.
    if (block_end_ == block_.size()) {
      if (auto flushed = FlushBlock(); !flushed) return flushed;
    }
    // With 72 bytes of room, a 100-byte record puts 72 here and 28 in the next block.
    std::size_t take = std::min(record.size() - done, block_.size() - block_end_);
    std::memcpy(block_.data() + block_end_, record.data() + done, take);
    block_end_ += take;
    done += take;
  }
  return {};
}

Status RecordFile::FlushBlock() {
  // When reading, the block holds the file's own bytes, which must not be written back.
  if (!writing_) return {};
  std::size_t done = 0;
  while (done < block_end_) {
    auto put = WriteToHost(std::span(block_).subspan(done, block_end_ - done));
    if (!put) return std::unexpected(put.error());
    // A write that takes nothing would loop for ever; the disk is full.
    if (*put == 0) return std::unexpected(std::error_code(ENOSPC, std::generic_category()));
    done += *put;
  }
  block_end_ = 0;
  return {};
}

}  // namespace platform

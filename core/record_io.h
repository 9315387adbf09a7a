// Fixed-size records in and out of a file, through a block buffer that each reader and writer owns,
// so that a whole conversion makes a few large system calls however small its records are.
//
// A record is copied once on its way through: the writer hands out the place of its next record
// inside its block, and the reader fills that place straight from its own block.
//
//   RecordReader: ReadInto(place) fills `place` with the file's next bytes, in order from offset 0;
//                 Rewind() starts again at offset 0. A file that ends before `place` is full gives
//                 Condition::kEndedEarly.
//   RecordWriter: NextPlace<N>() gives the next N bytes of the file to fill; they are written by a
//                 later NextPlace or by Flush(), in whole blocks at aligned offsets (the last write
//                 excepted). Discard() forgets what is held, writing nothing.
//
// Errors: each call returns the host's reason (platform/error.h). After a failed call, the reader's
// position and the writer's held bytes are undefined: give up on the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

#include "platform/error.h"
#include "platform/file_handle.h"

namespace core {

using platform::FileHandle;
using platform::Result;
using platform::Status;

// All of `bytes`, written to `file` where its last write ended, however many each write takes; a
// write that takes nothing says that the device is full (platform::NothingWritten).
[[nodiscard]] Status WriteWhole(const FileHandle& file, std::span<const std::byte> bytes);

// The buffer of one reader or writer.
class Block {
 public:
  // Large enough that the system calls cost little next to the copying, small enough that the
  // program's memory stays a few hundred KiB.
  static constexpr std::size_t kSize = 128 * 1024;

  // A block of kSize bytes and `spare` more after them.
  [[nodiscard]] static Result<Block> Allocate(std::size_t spare = 0);
  std::byte* data() const { return bytes_.get(); }

 private:
  explicit Block(std::unique_ptr<std::byte[]> bytes) : bytes_(std::move(bytes)) {}
  std::unique_ptr<std::byte[]> bytes_;
};

class RecordReader {
 public:
  RecordReader(FileHandle file, Block block) : file_(std::move(file)), block_(std::move(block)) {}

  // `place` holds up to Block::kSize bytes: a record, or the bytes after the last whole one.
  template <std::size_t N>
  [[nodiscard]] Status ReadInto(std::span<std::byte, N> place) {
    if (held_ - next_ < place.size()) {
      if (auto filled = Refill(place.size()); !filled) return filled;
    }
    std::memcpy(place.data(), block_.data() + next_, place.size());
    next_ += place.size();
    return {};
  }
  void Rewind() { next_ = held_ = offset_ = 0; }

  FileHandle& file() { return file_; }
  const FileHandle& file() const { return file_; }

 private:
  // Makes the next `need` bytes lie whole in the block.
  Status Refill(std::size_t need);

  FileHandle file_;
  Block block_;
  std::size_t next_ = 0;      // the next byte to hand out
  std::size_t held_ = 0;      // the end of the bytes read into the block
  std::uint64_t offset_ = 0;  // where in the file the next read starts
};

// Writes the file in whole blocks at offsets that are multiples of the block size, as the page
// cache and the disk hold it best: every write but the last is exactly one block. A record that
// does not fit whole in what is left of the block runs on into the room after it, and moves to the
// front once the block is written. Each megabyte written is sent on to the disk at once, so that
// the flush at the end has little left to wait for.
class RecordWriter {
 public:
  // Room for the part of a record that runs past the block: the largest record handed out.
  static constexpr std::size_t kSpare = 512;

  RecordWriter(FileHandle file, Block block) : file_(std::move(file)), block_(std::move(block)) {}

  template <std::size_t N>
  [[nodiscard]] Result<std::span<std::byte, N>> NextPlace() {
    static_assert(N <= kSpare);
    if (used_ >= Block::kSize) {
      if (auto written = WriteBlock(); !written) return std::unexpected(written.error());
    }
    std::span<std::byte, N> place(block_.data() + used_, N);
    used_ += N;
    return place;
  }
  [[nodiscard]] Status Flush();
  void Discard() { used_ = 0; }

  FileHandle& file() { return file_; }
  const FileHandle& file() const { return file_; }

 private:
  static constexpr std::uint64_t kWriteBackEvery = 8 * Block::kSize;

  // Writes the first `size` bytes held, whole, and moves what follows them to the front.
  Status Write(std::size_t size);
  Status WriteBlock() { return Write(Block::kSize); }

  FileHandle file_;
  Block block_;                // Block::kSize bytes and kSpare more
  std::size_t used_ = 0;       // bytes held in the block, not yet written
  std::uint64_t written_ = 0;  // bytes of the file written
  std::uint64_t sent_on_ = 0;  // ... and those of them sent on to the disk
};

}  // namespace core

// The record layouts of the data file.
//
// A data file is a headerless run of fixed-size records, back to back from offset 0: no magic
// number, version, count or trailer. Record n starts at n times the record size; bytes after the
// last whole record belong to no record. Release 1.0 writes QuodrelV1 records, release 2.0
// QuodrelV2 records.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace datafile {

inline constexpr std::size_t kRecordSizeV1 = 355;
inline constexpr std::size_t kRecordSizeV2 = 356;

// One quodrel as release 1.0 stores it. The conversion copies it byte for byte without looking in.
struct QuodrelV1 {
  std::array<std::byte, kRecordSizeV1> bytes;
};

// One quodrel as release 2.0 stores it: the 1.0 record unchanged, and one added byte.
struct QuodrelV2 {
  QuodrelV1 body;
  std::byte tail;  // 0 in every record made from a 1.0 record
};

static_assert(sizeof(QuodrelV1) == kRecordSizeV1);
static_assert(sizeof(QuodrelV2) == kRecordSizeV2);
static_assert(offsetof(QuodrelV2, tail) == kRecordSizeV1);

template <typename Record>
std::span<std::byte, sizeof(Record)> BytesOf(Record& record) {
  return std::as_writable_bytes(std::span<Record, 1>(&record, 1));
}

// The fields of a 2.0 record that lies, as bytes, in a writer's block.
inline std::span<std::byte, kRecordSizeV1> BodyOf(std::span<std::byte, kRecordSizeV2> record) {
  return record.subspan<offsetof(QuodrelV2, body), kRecordSizeV1>();
}
inline std::byte& TailOf(std::span<std::byte, kRecordSizeV2> record) {
  return record[offsetof(QuodrelV2, tail)];
}

// The number of whole records of `record_size` in a file of `length` bytes.
inline constexpr std::uint64_t RecordCount(std::uint64_t length, std::size_t record_size) {
  return length / record_size;
}

}  // namespace datafile

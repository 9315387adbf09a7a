#include "datafile/convert.h"

#include <cstdint>

#include "console/console.h"
#include "datafile/records.h"
#include "platform/data_file.h"
#include "platform/temp_file.h"

namespace datafile {
namespace {

constexpr std::string_view kProgressStart = "Converting ";
constexpr std::string_view kProgressEnd = " quodrels...";

using platform::TempFile;

Conversion Unchanged(std::string_view action, std::string_view file, std::error_code reason) {
  return {Outcome::kFailedUnchanged, action, file, reason};
}

// What the user is told of a temporary file that failed at `stage`.
Conversion TempFileFailed(const TempFile::Failure& failure) {
  switch (failure.stage) {
    case TempFile::Stage::kRemoveLeftover:
      return Unchanged("cannot remove the leftover", kTempFileName, failure.reason);
    case TempFile::Stage::kCreate:
      return Unchanged("cannot create", kTempFileName, failure.reason);
    case TempFile::Stage::kWrite:
      return Unchanged("cannot write", kTempFileName, failure.reason);
    case TempFile::Stage::kKeepAttributes:
      return Unchanged("cannot set the permissions of", kTempFileName, failure.reason);
    case TempFile::Stage::kReplace:
      return Unchanged("cannot replace", kDataFileName, failure.reason);
    case TempFile::Stage::kFlushFolder:
      break;
  }
  return {Outcome::kFailedNotDurable, "cannot flush the folder of", kDataFileName, failure.reason};
}

// The formats carry no version mark. A file is taken to be in format 2.0 already when its length
// fits 2.0 records and not 1.0 records, and every record ends in the zero byte that the conversion
// adds. Reads the file through once when the length fits, and starts it again at offset 0.
platform::Result<bool> HoldsVersion2Records(platform::DataFile& data) {
  const std::uint64_t length = data.length();
  if (length % kRecordSizeV2 != 0 || length % kRecordSizeV1 == 0) return false;
  QuodrelV2 record;
  bool all_tails_zero = true;
  for (std::uint64_t index = 0; index < RecordCount(length, kRecordSizeV2); ++index) {
    if (auto read = data.records().ReadInto(BytesOf(record)); !read) {
      return std::unexpected(read.error());
    }
    if (record.tail != std::byte{0}) {
      all_tails_zero = false;
      break;
    }
  }
  data.records().Rewind();
  return all_tails_zero;
}

}  // namespace

Conversion ConvertDataFile() {
  // The data file: a regular file, for reading and writing as its permissions allow, and locked so
  // that a second converter started beside us touches nothing.
  auto data = platform::DataFile::Open(kDataFileName);
  if (!data) {
    const bool busy = data.error() == platform::MakeError(platform::Condition::kBusy);
    return Unchanged(busy ? "cannot lock" : "cannot open", kDataFileName, data.error());
  }

  auto already_converted = HoldsVersion2Records(*data);
  if (!already_converted) return Unchanged("cannot read", kDataFileName, already_converted.error());
  if (*already_converted) {
    console::WriteText(kAlreadyConvertedMessage);
    console::WriteLineEnd();
    return {.outcome = Outcome::kAlreadyConverted};
  }

  const auto count = static_cast<std::int64_t>(RecordCount(data->length(), kRecordSizeV1));
  console::WriteText(kProgressStart);
  console::WriteInteger(count);
  console::WriteText(kProgressEnd);

  // The new file, readable by its owner alone until it is complete. Every early return below
  // removes it.
  auto temp = TempFile::Create(kTempFileName, *data);
  if (!temp) return TempFileFailed(temp.error());

  // Every whole record, in order: the 1.0 record unchanged in the 2.0 record's body, then the added
  // zero byte. Bytes after the last whole record belong to no record and are not carried over.
  for (std::int64_t index = 0; index < count; ++index) {
    auto record = temp->records().NextPlace<kRecordSizeV2>();
    if (!record) return TempFileFailed({TempFile::Stage::kWrite, record.error()});
    if (auto read = data->records().ReadInto(BodyOf(*record)); !read) {
      return Unchanged("cannot read", kDataFileName, read.error());
    }
    TailOf(*record) = std::byte{0};
  }

  // The new file, complete on the disk and with the old file's permissions, takes the data file's
  // name in one step; the name is never missing.
  if (auto committed = temp->CommitOver(*data); !committed) {
    return TempFileFailed(committed.error());
  }
  return {.outcome = Outcome::kConverted};
}

}  // namespace datafile

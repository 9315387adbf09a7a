#include "datafile/convert.h"

#include <cstdint>

#include "console/console.h"
#include "console/format.h"
#include "console/texts.h"
#include "datafile/records.h"
#include "platform/data_file.h"
#include "platform/temp_file.h"

namespace datafile {
namespace {

using platform::Condition;
using platform::Failure;
using platform::MakeError;
using platform::Step;

// What a failure leaves of the data file: as it was; as another program made it, when that
// program changed it or cut it short while it was being read; or converted, when only the last
// flush of the directory failed.
Conversion Failed(Failure failure) {
  Outcome outcome = Outcome::kFailedUnchanged;
  if (failure.reason == MakeError(Condition::kChangedByOther) ||
      failure.reason == MakeError(Condition::kEndedEarly)) {
    outcome = Outcome::kFailedChangedByOther;
  } else if (failure.step == Step::kFlushDirectory) {
    outcome = Outcome::kFailedNotDurable;
  }
  return {outcome, std::move(failure)};
}

Conversion Failed(Step step, std::error_code reason) { return Failed(Failure{step, reason}); }

// The formats carry no version mark, so the length decides, and where it fits both formats, the
// bytes. An empty file is taken as format 1.0; a length that fits 2.0 records and not 1.0 records
// is format 2.0, whatever its added bytes hold (release 2.0 may set them as it uses the file); a
// length that fits both is format 2.0 when every 356-byte record ends in a zero byte, as a
// converted file does; any other length is format 1.0. Only that last test reads the file, and
// starts it again at offset 0 afterwards.
platform::Result<bool> IsInVersion2Format(platform::DataFile& data) {
  const std::uint64_t length = data.length();
  if (length == 0 || length % kRecordSizeV2 != 0) return false;
  if (length % kRecordSizeV1 != 0) return true;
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

// Every whole record, in order: the 1.0 record unchanged in the 2.0 record's body, then the added
// zero byte. Bytes after the last whole record belong to no record and are not carried over.
platform::StepResult<void> WriteRecords(platform::DataFile& data, platform::RecordWriter& records,
                                        std::int64_t count) {
  for (std::int64_t index = 0; index < count; ++index) {
    auto record = records.NextPlace<kRecordSizeV2>();
    if (!record) return std::unexpected(Failure{Step::kWrite, record.error()});
    if (auto read = data.records().ReadInto(BodyOf(*record)); !read) {
      return std::unexpected(Failure{Step::kRead, read.error()});
    }
    TailOf(*record) = std::byte{0};
  }
  return {};
}

}  // namespace

Conversion ConvertDataFile(const char* name) {
  // No other converter works in this directory until we end: it would remove or rename our new
  // file.
  auto directory_lock = platform::DirectoryLock::Take();
  if (!directory_lock) return Failed(Step::kLockDirectory, directory_lock.error());

  // The data file: a regular file that the user may write, opened for reading, and locked against
  // other programs, which are refused while they have it open for writing.
  auto data = platform::DataFile::Open(name);
  if (!data) return Failed(data.error());

  auto already_converted = IsInVersion2Format(*data);
  if (!already_converted) return Failed(Step::kRead, already_converted.error());
  if (*already_converted) {
    console::WriteText(texts::kAlreadyConverted);
    console::WriteLineEnd();
    return {.outcome = Outcome::kAlreadyConverted};
  }

  const auto count = static_cast<std::int64_t>(RecordCount(data->length(), kRecordSizeV1));
  console::IntegerDigits digits;
  console::WriteText(
      console::Fill(texts::kProgress, {{"count", console::FormatInteger(count, digits)}}));

  // The new file, readable by its owner alone until it is complete. Whatever stood under its name
  // goes first, and the user hears of a file that went.
  std::optional<std::uint64_t> removed_leftover;
  auto temp = platform::TempFile::Create(kTempFileName, *data, removed_leftover);
  const auto with_leftover = [&](Conversion conversion) {
    conversion.removed_leftover = removed_leftover;
    conversion.new_file_bytes = static_cast<std::uint64_t>(count) * kRecordSizeV2;
    return conversion;
  };
  if (!temp) return with_leftover(Failed(temp.error()));

  // Then the new file, complete on the disk and with all that the old file had, takes the data
  // file's name in one step, unless another program changed the data file meanwhile; the name is
  // never missing. On a failure the new file goes, and the user hears if it cannot.
  const auto give_up = [&](Failure failure) {
    if (auto removed = std::move(*temp).Rollback(); !removed) failure.copy_left = removed.error();
    return with_leftover(Failed(std::move(failure)));
  };
  if (auto reserved = temp->Reserve(static_cast<std::uint64_t>(count) * kRecordSizeV2); !reserved) {
    return give_up(reserved.error());
  }
  if (auto written = WriteRecords(*data, temp->records(), count); !written) {
    return give_up(written.error());
  }
  if (auto committed = std::move(*temp).CommitOver(*data); !committed) {
    Conversion failed = with_leftover(Failed(committed.error()));
    // Converted all the same, only not certainly on the disk yet.
    if (failed.outcome == Outcome::kFailedNotDurable) {
      failed.dropped_bytes = data->length() % kRecordSizeV1;
    }
    return failed;
  }
  return with_leftover({.outcome = Outcome::kConverted,
                        .link_count = data->link_count(),
                        .old_file_number = data->identity().index,
                        .dropped_bytes = data->length() % kRecordSizeV1});
}

}  // namespace datafile

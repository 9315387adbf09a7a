#include "datafile/convert.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "console/console.h"
#include "console/format.h"
#include "console/texts.h"
#include "core/data_file.h"
#include "core/stray_bytes.h"
#include "core/temp_file.h"
#include "datafile/records.h"
#include "platform/directory_lock.h"

namespace datafile {
namespace {

using platform::Condition;
using platform::Failure;
using platform::MakeError;
using platform::Step;

// What a failure leaves of the data file: as another program made it, when that program changed
// it or cut it short while it was being read; converted, when only the last flush of the directory
// failed; else as it was.
Conversion Failed(Conversion conversion, Failure failure) {
  if (std::holds_alternative<platform::facts::ChangedByOther>(failure.facts)) {
    conversion.outcome = Outcome::kFailedChangedByOther;
  } else if (failure.step == Step::kFlushDirectory) {
    conversion.outcome = Outcome::kFailedNotDurable;
  } else {
    conversion.outcome = Outcome::kFailedUnchanged;
  }
  conversion.failure = std::move(failure);
  return conversion;
}

// A read of the data file that failed: one that found it shorter than it was is another program's
// doing.
Failure ReadFailed(std::error_code reason) {
  if (reason == MakeError(Condition::kEndedEarly)) {
    return {Step::kRead, reason, platform::facts::ChangedByOther{}};
  }
  return {Step::kRead, reason};
}

// What the format rule found: whether the file is in format 2.0, and for a file that is so by its
// length alone, how many of its records do not end in a zero byte, as a converted file's all do.
struct Format {
  bool version_2 = false;
  std::uint64_t tails_not_zero = 0;
};

// The formats carry no version mark, so the length decides, and where it fits both formats, the
// bytes. An empty file is taken as format 1.0; a length that fits 2.0 records and not 1.0 records
// is format 2.0, whatever its added bytes hold (release 2.0 may set them as it uses the file),
// though the user hears of those that are not zero: a 1.0 file with stray bytes can have such a
// length; a length that fits both is format 2.0 when every 356-byte record ends in a zero byte, as
// a converted file does; any other length is format 1.0. A length that fits 2.0 records has the
// file read, and started again at offset 0 afterwards.
platform::StepResult<Format> FormatOf(core::DataFile& data) {
  const std::uint64_t length = data.length();
  if (length == 0 || length % kRecordSizeV2 != 0) return Format{};
  const bool fits_both = length % kRecordSizeV1 == 0;
  Format format{.version_2 = true};
  QuodrelV2 record;
  for (std::uint64_t index = 0; index < RecordCount(length, kRecordSizeV2); ++index) {
    if (auto read = data.records().ReadInto(BytesOf(record)); !read) {
      return std::unexpected(ReadFailed(read.error()));
    }
    if (record.tail != std::byte{0}) {
      ++format.tails_not_zero;
      if (fits_both) {
        format.version_2 = false;
        break;
      }
    }
  }
  data.records().Rewind();
  return format;
}

// The bytes after the last whole record, `length` of them (fewer than a record), read after the
// records, into a file of their own beside the data file.
platform::StepResult<core::StrayBytesFile> KeepStrayBytes(const platform::DirectoryLock& directory,
                                                          core::DataFile& data,
                                                          std::size_t length) {
  std::array<std::byte, kRecordSizeV1 - 1> bytes;
  const std::span<std::byte> stray = std::span(bytes).first(length);
  if (auto read = data.records().ReadInto(stray); !read) {
    return std::unexpected(ReadFailed(read.error()));
  }
  return core::StrayBytesFile::Write(directory, kStrayBytesFileName, data, stray);
}

// Every whole record, in order: the 1.0 record unchanged in the 2.0 record's body, then the added
// zero byte. Bytes after the last whole record belong to no record and are not carried over.
platform::StepResult<void> WriteRecords(core::DataFile& data, core::RecordWriter& records,
                                        std::int64_t count) {
  for (std::int64_t index = 0; index < count; ++index) {
    auto record = records.NextPlace<kRecordSizeV2>();
    if (!record) return platform::Fail(Step::kWrite, record.error());
    if (auto read = data.records().ReadInto(BodyOf(*record)); !read) {
      return std::unexpected(ReadFailed(read.error()));
    }
    TailOf(*record) = std::byte{0};
  }
  return {};
}

}  // namespace

Conversion ConvertDataFile(const char* name) {
  Conversion conversion;
  // No other converter works in this directory until we end: it would remove or rename our new
  // file.
  auto directory = platform::DirectoryLock::Take();
  if (!directory) return Failed(conversion, {Step::kLockDirectory, directory.error()});

  // The data file: a regular file, opened for reading, and locked against other programs, which
  // are refused while they have it open for writing.
  auto data = core::DataFile::Open(name);
  if (!data) return Failed(conversion, data.error());
  conversion.link_count = data->link_count();
  conversion.old_file_number = data->identity().index;
  conversion.mount_point = data->mount_point();
  conversion.dropped_bytes = data->length() % kRecordSizeV1;

  auto format = FormatOf(*data);
  if (!format) return Failed(conversion, format.error());
  if (format->version_2) {
    console::WriteText(texts::kAlreadyConverted);
    console::WriteLineEnd();
    conversion.outcome = Outcome::kAlreadyConverted;
    conversion.length = data->length();
    conversion.tails_not_zero = format->tails_not_zero;
    return conversion;
  }
  // Only a file that is to be converted must be one that the user may write.
  if (auto writable = data->AcceptWritable(); !writable) {
    return Failed(conversion, writable.error());
  }

  const auto count = static_cast<std::int64_t>(RecordCount(data->length(), kRecordSizeV1));
  console::IntegerDigits digits;
  console::WriteText(
      console::Fill(texts::kProgress, {{"count", console::FormatInteger(count, digits)}}));

  // The new file, readable by its owner alone until it is complete. Whatever stood under its name
  // goes first, and the user hears of a file that went.
  auto temp = core::TempFile::Create(*directory, kTempFileName, *data,
                                     static_cast<std::uint64_t>(count) * kRecordSizeV2,
                                     conversion.removed_leftover);
  if (!temp) return Failed(conversion, temp.error());

  // Then the new file, complete on the disk and with all that the old file had, takes the data
  // file's name in one step, unless another program changed the data file meanwhile. On a failure
  // the new file goes, and the user hears if it cannot.
  if (auto reserved = temp->Reserve(); !reserved) {
    return Failed(conversion, std::move(*temp).Abandon(reserved.error()));
  }
  if (auto written = WriteRecords(*data, temp->records(), count); !written) {
    return Failed(conversion, std::move(*temp).Abandon(written.error()));
  }
  // The bytes after the last whole record, which the new file does not have, in a file of their
  // own, on the disk before the data file is replaced.
  std::optional<core::StrayBytesFile> stray;
  if (conversion.dropped_bytes != 0) {
    auto kept =
        KeepStrayBytes(*directory, *data, static_cast<std::size_t>(conversion.dropped_bytes));
    if (!kept) return Failed(conversion, std::move(*temp).Abandon(kept.error()));
    stray.emplace(std::move(*kept));
  }
  auto committed = std::move(*temp).CommitOver(*data);
  if (!committed) {
    conversion = Failed(conversion, committed.error());
  } else {
    conversion.directory_flushed = committed->directory_flushed;
  }
  if (stray) {
    // Once the data file is replaced, no other file has those bytes; until then the data file
    // still has them.
    const std::string stray_name = stray->name();
    if (conversion.outcome == Outcome::kConverted ||
        conversion.outcome == Outcome::kFailedNotDurable) {
      std::move(*stray).Keep();
      conversion.stray_bytes_file = stray_name;
    } else if (auto removed = std::move(*stray).Remove(); !removed) {
      conversion.stray_bytes_file = stray_name;
      conversion.stray_bytes_left = removed.error();
    }
  }
  return conversion;
}

}  // namespace datafile

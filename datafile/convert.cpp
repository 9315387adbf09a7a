#include "datafile/convert.h"

#include <cstdint>

#include "console/console.h"
#include "datafile/records.h"
#include "platform/filesystem.h"
#include "platform/process.h"
#include "platform/record_file.h"

namespace datafile {
namespace {

constexpr std::string_view kProgressStart = "Converting ";
constexpr std::string_view kProgressEnd = " quodrels...";

// The conversion's working data: fixed in size and reused for every record.
platform::RecordFile old_file;   // kDataFileName, read as format 1.0
platform::RecordFile new_file;   // kTempFileName, written as format 2.0
QuodrelV2 new_record;            // each 1.0 record is read straight into its body
bool temp_file_is_ours = false;  // kTempFileName is the file this run created

// Ends a conversion that cannot go on: the temporary file that this run made goes, and the data
// file is released as it was. Errors here are not reported: they cannot touch the data file, and
// the failure that brought us here is the one the user must hear of.
Conversion Abandon(std::string_view action, std::string_view file, std::error_code reason) {
  // First, so that an interrupt never reaches for a file that is being closed.
  platform::KeepOnInterrupt();
  if (new_file.IsOpen()) (void)new_file.Close();
  if (temp_file_is_ours) (void)platform::RemoveEntry(kTempFileName);
  temp_file_is_ours = false;
  if (old_file.IsOpen()) (void)old_file.Close();
  return {Outcome::kFailedUnchanged, action, file, reason};
}

// The formats carry no version mark. A file is taken to be in format 2.0 already when its length
// fits 2.0 records and not 1.0 records, and every record ends in the zero byte that the conversion
// adds. Reads the file through once when the length fits, and starts it again at offset 0.
platform::Result<bool> HoldsVersion2Records(std::uint64_t length) {
  if (length % kRecordSizeV2 != 0 || length % kRecordSizeV1 == 0) return false;
  bool all_tails_zero = true;
  for (std::uint64_t index = 0; index < RecordCount(length, kRecordSizeV2); ++index) {
    if (auto read = old_file.Read(BytesOf(new_record)); !read) return std::unexpected(read.error());
    if (new_record.tail != std::byte{0}) {
      all_tails_zero = false;
      break;
    }
  }
  if (auto rewound = old_file.Rewind(); !rewound) return std::unexpected(rewound.error());
  return all_tails_zero;
}

}  // namespace

Conversion ConvertDataFile() {
  // The data file, for reading and writing as its permissions allow, and locked so that a second
  // converter started beside us touches nothing.
  if (auto opened = old_file.OpenExisting(kDataFileName); !opened) {
    return Abandon("cannot open", kDataFileName, opened.error());
  }
  if (auto locked = old_file.Lock(kDataFileName); !locked) {
    return Abandon("cannot lock", kDataFileName, locked.error());
  }
  auto length = old_file.Length();
  if (!length) return Abandon("cannot read", kDataFileName, length.error());

  auto already_converted = HoldsVersion2Records(*length);
  if (!already_converted) return Abandon("cannot read", kDataFileName, already_converted.error());
  if (*already_converted) {
    (void)old_file.Close();  // only read from
    console::WriteText(kAlreadyConvertedMessage);
    console::WriteLineEnd();
    return {.outcome = Outcome::kAlreadyConverted};
  }

  const auto count = static_cast<std::int64_t>(RecordCount(*length, kRecordSizeV1));
  console::WriteText(kProgressStart);
  console::WriteInteger(count);
  console::WriteText(kProgressEnd);

  // The temporary file: a leftover of an earlier run goes (a link is removed, not followed), and
  // the new one is created afresh, readable by its owner alone until it is complete.
  if (auto removed = platform::RemoveEntry(kTempFileName); !removed) {
    return Abandon("cannot remove the leftover", kTempFileName, removed.error());
  }
  if (auto created = new_file.CreateExclusive(kTempFileName); !created) {
    return Abandon("cannot create", kTempFileName, created.error());
  }
  temp_file_is_ours = true;
  platform::RemoveOnInterrupt(new_file, kTempFileName);

  // Every whole record, in order: the 1.0 record unchanged, then the added zero byte. Bytes after
  // the last whole record belong to no record and are not carried over.
  for (std::int64_t index = 0; index < count; ++index) {
    if (auto read = old_file.Read(BytesOf(new_record.body)); !read) {
      return Abandon("cannot read", kDataFileName, read.error());
    }
    new_record.tail = std::byte{0};
    if (auto written = new_file.Write(BytesOf(new_record)); !written) {
      return Abandon("cannot write", kTempFileName, written.error());
    }
  }

  // The new file, complete on the disk and with the old file's permissions, before it takes the
  // name.
  if (auto synced = new_file.Sync(); !synced) {
    return Abandon("cannot write", kTempFileName, synced.error());
  }
  if (auto adopted = new_file.AdoptPermissionsOf(old_file); !adopted) {
    return Abandon("cannot set the permissions of", kTempFileName, adopted.error());
  }

  // One step replaces the old file by the new one; the data file's name is never missing.
  if (auto replaced = new_file.TakeNameOf(old_file, kDataFileName); !replaced) {
    return Abandon("cannot replace", kDataFileName, replaced.error());
  }
  temp_file_is_ours = false;
  platform::KeepOnInterrupt();

  if (auto synced_folder = platform::SyncFolder(); !synced_folder) {
    return {Outcome::kFailedNotDurable, "cannot flush the folder of", kDataFileName,
            synced_folder.error()};
  }
  return {.outcome = Outcome::kConverted};
}

}  // namespace datafile

// Writes a format 1.0 data file for trying the converter out: make_datafile PATH RECORDS.
// Each 355-byte record starts with readable text, so that a dump shows where records begin and end,
// and is padded with zero bytes as a fixed-size record would be.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  constexpr std::size_t kRecordSize = 355;
  if (argc != 3) {
    std::fprintf(stderr, "usage: make_datafile PATH RECORDS\n");
    return 2;
  }
  char* end = nullptr;
  const unsigned long long records = std::strtoull(argv[2], &end, 10);
  if (*argv[2] == '\0' || *end != '\0') {
    std::fprintf(stderr, "make_datafile: RECORDS must be a whole number\n");
    return 2;
  }
  std::FILE* file = std::fopen(argv[1], "wb");
  if (file == nullptr) {
    std::fprintf(stderr, "make_datafile: cannot create %s: %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  char record[kRecordSize];
  for (unsigned long long index = 0; index < records; ++index) {
    std::memset(record, 0, sizeof record);
    std::snprintf(record, sizeof record, "Quodrel %llu: a 1.0 record of 355 bytes.", index + 1);
    record[kRecordSize - 1] = '|';  // the last byte, just before the byte 2.0 adds
    if (std::fwrite(record, 1, sizeof record, file) != sizeof record) break;
  }
  const bool failed = std::ferror(file) != 0;
  if (std::fclose(file) != 0 || failed) {
    std::fprintf(stderr, "make_datafile: cannot write %s: %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  return 0;
}

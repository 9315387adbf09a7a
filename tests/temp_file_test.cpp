// The temporary file's calling sequence, held to by the code that calls it: a TempFile whose use
// has ended cannot be committed or rolled back a second time.
#include "core/temp_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>

#include "core/data_file.h"
#include "platform/directory_lock.h"

namespace {

namespace fs = std::filesystem;

// The current folder moved to a fresh one with a data file of one record, and back at the end.
class InScratchFolder : public testing::Test {
 protected:
  void SetUp() override {
    previous_ = fs::current_path();
    folder_ = fs::temp_directory_path() /
              ("quodconv_temp_file_test_" + std::to_string(std::random_device{}()));
    fs::remove_all(folder_);
    fs::create_directory(folder_);
    fs::current_path(folder_);
    std::ofstream("quodrel.doc", std::ios::binary) << std::string(355, 'q');
  }
  void TearDown() override {
    fs::current_path(previous_);
    fs::remove_all(folder_);
  }

 private:
  fs::path previous_, folder_;
};

using TempFileUse = InScratchFolder;

TEST_F(TempFileUse, EndsWithItsCommitOrItsRollback) {
  const auto death_style = testing::FLAGS_gtest_death_test_style;
  testing::FLAGS_gtest_death_test_style = "threadsafe";
  for (const bool commit_first : {true, false}) {
    SCOPED_TRACE(commit_first ? "committed first" : "rolled back first");
    auto lock = platform::DirectoryLock::Take();
    ASSERT_TRUE(lock.has_value());
    auto data = core::DataFile::Open("quodrel.doc");
    ASSERT_TRUE(data.has_value());
    std::optional<std::uint64_t> removed;
    auto temp = core::TempFile::Create(*lock, "tempquod.$$$", *data, 356, removed);
    ASSERT_TRUE(temp.has_value());
    if (commit_first) {
      ASSERT_TRUE(std::move(*temp).CommitOver(*data).has_value());
    } else {
      ASSERT_TRUE(std::move(*temp).Rollback().has_value());
    }
    EXPECT_FALSE(fs::exists("tempquod.$$$"));
    EXPECT_DEATH((void)std::move(*temp).CommitOver(*data),
                 "CommitOver of a file that is no longer");
    EXPECT_DEATH((void)std::move(*temp).Rollback(), "Rollback of a file that is no longer");
  }
  testing::FLAGS_gtest_death_test_style = death_style;
}

}  // namespace

#pragma once
// A database file of the test's own in the temporary folder, gone (with its WAL) before and after.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

namespace tarvo::directory::testing {

class TempDb {
 public:
  TempDb()
      : path_(std::filesystem::temp_directory_path() /
              ("tarvo-directory-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".db")) {
    remove();
  }
  ~TempDb() { remove(); }
  TempDb(const TempDb&) = delete;
  TempDb& operator=(const TempDb&) = delete;

  std::string path() const { return path_.string(); }

 private:
  void remove() {
    for (auto suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path_.string() + suffix);
  }
  std::filesystem::path path_;
};

}  // namespace tarvo::directory::testing

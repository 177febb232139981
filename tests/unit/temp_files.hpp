/*
 * Helpers for tests that touch the file system: binary whole-file reads and writes, a sorted
 * directory listing, and a fixture that gives each test its own fresh directory. Tests deriving
 * from TempDirTest can use root_ once SetUp has run and may leave anything in it, because TearDown
 * removes the whole tree.
 */
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace varnel::testing_support {

inline std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // The file is read to end of file in binary mode, so the bytes come back unchanged.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The names in a directory, sorted.
inline std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  // Sorted because directory_iterator gives no fixed order, so tests can compare the result
  // against a literal list.
  std::sort(names.begin(), names.end());
  return names;
}

// A fresh directory for each test, removed afterwards.
class TempDirTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = testing::TempDir() + "varnel_test.XXXXXX";
    // mkdtemp replaces the trailing X's in place, which is why pattern is passed as writable data;
    // if it fails, the assertion stops SetUp before root_ is set.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  std::filesystem::path root_;
};

}  // namespace varnel::testing_support

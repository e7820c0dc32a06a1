#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <system_error>

// A new, empty directory of its own for one test. create_directory fails
// when the name exists, so two test programs running side by side can
// never be handed the same one.
inline std::filesystem::path MakeTempDirectory() {
  namespace fs = std::filesystem;
  static std::mt19937_64 random(
      std::random_device{}() ^
      static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
  for (;;) {
    fs::path dir = fs::temp_directory_path() / ("ticfix_test_" + std::to_string(random()));
    std::error_code error;
    if (fs::create_directory(dir, error)) return dir;
    if (error) throw fs::filesystem_error("cannot create a test directory", dir, error);
  }
}

// A fixture with a new, empty directory of its own, removed after the test.
class TempDirTest : public testing::Test {
 public:
  void SetUp() override { dir_ = MakeTempDirectory(); }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string PathOf(const std::string& name) const { return (dir_ / name).string(); }
  // Makes bytes the whole content of name; returns its path.
  std::string Write(const std::string& name, const std::string& bytes) const {
    std::ofstream(PathOf(name), std::ios::binary | std::ios::trunc) << bytes;
    return PathOf(name);
  }
  void Append(const std::string& name, const std::string& bytes) const {
    std::ofstream(PathOf(name), std::ios::binary | std::ios::app) << bytes;
  }
  std::string Read(const std::string& name) const {
    std::ifstream in(PathOf(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::filesystem::path dir_;
};

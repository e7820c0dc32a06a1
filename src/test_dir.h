#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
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

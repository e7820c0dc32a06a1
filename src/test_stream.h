#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

// Everything written to a stream so far, read back through the stream
// itself, which is left ready for more writing.
inline std::string WrittenTo(std::FILE* stream) {
  std::fflush(stream);
  std::rewind(stream);
  std::string s;
  for (int c; (c = std::fgetc(stream)) != EOF;) s += static_cast<char>(c);
  // Back to writing, which a stream allows only after a seek.
  std::fseek(stream, 0, SEEK_END);
  return s;
}

// A fixture with a temporary stream of its own for what a test writes.
class StreamTest : public testing::Test {
 protected:
  void SetUp() override {
    out_ = std::tmpfile();
    ASSERT_NE(out_, nullptr);
  }
  void TearDown() override { std::fclose(out_); }
  std::string Written() { return WrittenTo(out_); }

  std::FILE* out_ = nullptr;
};

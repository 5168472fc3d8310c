// Reading an open file line by line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "platform/file_system.h"

namespace platform {

// Reads a file in pieces of the caller's buffer and hands out its lines: a line runs up to and
// including its LF, and a last line without LF is a line too. Not thread-safe.
class LineReader {
 public:
  // `buffer` must outlive the reader; the file is read from its current position.
  LineReader(File& file, std::span<std::uint8_t> buffer) : file_(file), buffer_(buffer) {}

  // The next line into `*line`; false at the end of the file or when a read fails (then failed()
  // is true).
  [[nodiscard]] bool Next(std::string* line);
  // As Next, without the LF and one CR directly before it.
  [[nodiscard]] bool NextWithoutLineEnd(std::string* line);
  [[nodiscard]] bool failed() const { return failed_; }

 private:
  File& file_;
  std::span<std::uint8_t> buffer_;
  std::size_t position_ = 0;
  std::size_t filled_ = 0;
  bool ended_ = false;
  bool failed_ = false;
};

}  // namespace platform

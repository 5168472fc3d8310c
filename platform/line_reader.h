// Reading an open file line by line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>

#include "platform/file_system.h"

namespace platform {

// Reads a file in pieces of the caller's buffer and hands out its lines: a line runs up to and
// including its LF, and a last line without LF is a line too. A line longer than the reader's
// limit is not held: it fails the reader, so no file can make it grow without bound. Not
// thread-safe.
class LineReader {
 public:
  // `buffer` must outlive the reader; the file is read from its current position. A line may hold
  // at most `max_line_length` bytes, its LF included (no limit by default: for files whose size
  // is bounded already).
  LineReader(File& file, std::span<std::uint8_t> buffer,
             std::size_t max_line_length = std::numeric_limits<std::size_t>::max())
      : file_(file), buffer_(buffer), max_line_length_(max_line_length) {}

  // The next line into `*line`; false at the end of the file, or when a read fails or a line is
  // over the limit (then failed() is true).
  [[nodiscard]] bool Next(std::string* line);
  // As Next, without the LF and one CR directly before it.
  [[nodiscard]] bool NextWithoutLineEnd(std::string* line);
  [[nodiscard]] bool failed() const { return failed_; }

 private:
  File& file_;
  std::span<std::uint8_t> buffer_;
  std::size_t max_line_length_;
  std::size_t position_ = 0;
  std::size_t filled_ = 0;
  bool ended_ = false;
  bool failed_ = false;
};

}  // namespace platform

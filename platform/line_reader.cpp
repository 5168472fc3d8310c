/*
 * Builds lines from buffered file reads. Next copies bytes up to an LF out of the buffer and
 * refills it only once it is used up, so one line may span several reads and one read may serve
 * several lines.
 */
#include "platform/line_reader.h"

#include <string_view>

namespace platform {

bool LineReader::Next(std::string* line) {
  line->clear();
  for (;;) {
    if (position_ == filled_) {
      if (ended_) return !line->empty();
      Error error;
      std::size_t read = 0;
      if (!file_.Read(buffer_, &read, &error)) {
        failed_ = true;
        ended_ = true;
        return false;
      }
      position_ = 0;
      filled_ = read;
      if (read == 0) {
        ended_ = true;
        return !line->empty();
      }
    }
    const auto* begin = reinterpret_cast<const char*>(buffer_.data());
    const std::string_view available(begin + position_, filled_ - position_);
    const std::size_t lf = available.find('\n');
    const std::size_t take = lf == std::string_view::npos ? available.size() : lf + 1;
    // Checked before appending, LF included: with a limit of 4, "abc\n" fits and "abcd\n" fails.
    if (line->size() + take > max_line_length_) {
      failed_ = true;
      ended_ = true;
      return false;
    }
    line->append(available.substr(0, take));
    position_ += take;
    if (lf != std::string_view::npos) return true;
  }
}

bool LineReader::NextWithoutLineEnd(std::string* line) {
  if (!Next(line)) return false;
  if (!line->empty() && line->back() == '\n') {
    line->pop_back();
    // A CR goes only together with an LF, so a last line "a\r" keeps it. An empty line still
    // returns true.
    if (!line->empty() && line->back() == '\r') line->pop_back();
  }
  return true;
}

}  // namespace platform

/*
 * Flattens a text to one line in a private copy and writes it out, continuing after partial writes
 * and interrupts.
 */
#include "platform/posix/terminal_posix.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace platform::internal {

void WriteTerminalLine(int fd, std::string_view text) {
  std::string line(text);
  for (char& c : line) {
    // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed, and be
    // blanked too.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  }
  line += '\n';
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t written = ::write(fd, line.data() + done, line.size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    done += static_cast<std::size_t>(written);
  }
}

}  // namespace platform::internal

// Lines for whoever runs the POSIX twins from a terminal.
#pragma once

#include <string_view>

namespace platform::internal {

// Writes `text` with its control characters made spaces, then a line break, to `fd` in as few
// write calls as the descriptor takes (one for a terminal or pipe). A reader that went away (a
// closed pipe) loses the line, never the run: a failed write is dropped.
void WriteTerminalLine(int fd, std::string_view text);

}  // namespace platform::internal

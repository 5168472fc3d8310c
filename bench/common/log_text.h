// Deterministic log text shaped like the files the uploader packs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace bench {

// About `size` bytes (cut at exactly `size`) of interleaved diagnostic-log lines
// ("R,<ms>,<level>,<module>,<function>,<step>,<code>" and "D,<ms>,E,<base64>") and application-log
// lines (timestamp, level, thread, module, message with numbers, paths, URLs, GUIDs). The same
// seed gives the same bytes on every platform.
std::string MakeLogText(std::size_t size, std::uint64_t seed = 20251216);

}  // namespace bench

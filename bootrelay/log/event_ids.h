// Event numbering of the diagnostic log: levels and the (module, function) pair of each operation.
// The numbers are part of the log format that support staff read; never renumber.
#pragma once

#include <cstdint>

namespace bootrelay {

inline constexpr std::uint8_t kLevelInfo = 2;
inline constexpr std::uint8_t kLevelError = 4;  // level 4 and above force a flush

struct EventSource {
  std::uint32_t module;
  std::uint32_t function;
};

// Operations that run while the log is closed; their events never reach a file.
inline constexpr EventSource kEnsureWritableDirectoryEvents{4, 9};
inline constexpr EventSource kStartEnvironmentEvents{6, 1};
inline constexpr EventSource kResolveProgramPathsEvents{6, 2};
inline constexpr EventSource kSingleInstanceEvents{38, 8};
inline constexpr EventSource kProgramEndEvents{38, 9};

inline constexpr EventSource kInitialiseServicesEvents{6, 3};
inline constexpr EventSource kShutdownEnvironmentEvents{6, 4};
inline constexpr EventSource kOpenRequestEvents{26, 20};
inline constexpr EventSource kDownloadFileEvents{26, 28};
inline constexpr EventSource kPurgeDiagnosticFilesEvents{35, 17};
inline constexpr EventSource kQueryStatusEvents{42, 16};
inline constexpr EventSource kParseUpdateListsEvents{42, 20};
inline constexpr EventSource kUpdateSequenceEvents{62, 1};

}  // namespace bootrelay

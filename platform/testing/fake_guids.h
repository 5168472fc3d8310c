// Test support: a GuidSource that hands out scripted GUIDs.
#pragma once

#include <cstdint>
#include <deque>

#include "platform/guid.h"

namespace platform::testing {

// Hands out scripted GUIDs in order (then the next made up), or fails.
class FakeGuids final : public platform::GuidSource {
 public:
  bool fail = false;
  std::deque<platform::Guid> scripted;

  bool NewGuid(platform::Guid* guid, platform::Error* error) override {
    if (fail) return platform::Fail(error, platform::kErrorNotEnoughMemory, "CoCreateGuid failed");
    if (!scripted.empty()) {
      *guid = scripted.front();
      scripted.pop_front();
      return true;
    }
    *guid = platform::Guid{0x0a0b0c0d, 0x0e0f, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, next_++}};
    return true;
  }

 private:
  std::uint8_t next_ = 1;
};

}  // namespace platform::testing

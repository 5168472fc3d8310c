// Graphics services that start, or fail at the step a test names, and count their stops.
#pragma once

#include <optional>

#include "platform/graphics_services.h"

namespace platform::testing {

class FakeGraphicsServices final : public GraphicsServices {
 public:
  bool Start(GraphicsStep* failed) override {
    if (!fail_at) return true;
    *failed = *fail_at;
    return false;
  }
  void Stop() override { ++stops; }

  std::optional<GraphicsStep> fail_at;
  int stops = 0;
};

}  // namespace platform::testing

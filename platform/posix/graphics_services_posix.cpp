#include "platform/graphics_services.h"

namespace platform {
namespace {

// COM, DPI awareness and the graphics factories exist only on Windows.
class PosixGraphicsServices final : public GraphicsServices {
 public:
  bool Start(GraphicsStep* /*failed*/) override { return true; }
  void Stop() override {}
};

}  // namespace

GraphicsServices& SystemGraphicsServices() {
  static PosixGraphicsServices services;
  return services;
}

}  // namespace platform

#include "bootrelay/environment/environment.h"

namespace bootrelay::internal {

// COM, DPI awareness and the graphics factories exist only on Windows; Bootrelay uses none of
// them, so there is nothing to create here.
bool StartPlatformServices(ServiceStep* /*failed*/) { return true; }

void StopPlatformServices() {}

}  // namespace bootrelay::internal

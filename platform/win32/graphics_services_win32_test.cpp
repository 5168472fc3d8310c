// The graphics services on Windows: created in a single-threaded COM apartment of the calling
// thread, refused where that thread already lives in another apartment, and released so that the
// thread leaves the apartment again.
#include <objbase.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <thread>

#include "platform/graphics_services.h"

namespace platform {
namespace {

// What CoInitializeEx says about this thread's apartment when asked for the multithreaded one:
// S_OK (none yet), S_FALSE (already multithreaded) or RPC_E_CHANGED_MODE (single-threaded).
HRESULT ProbeApartment() {
  const HRESULT result = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (SUCCEEDED(result)) CoUninitialize();
  return result;
}

TEST(GraphicsServicesWin32Test, ServicesLiveInASingleThreadedApartmentUntilStopped) {
  std::thread([] {
    GraphicsStep failed{};
    ASSERT_TRUE(SystemGraphicsServices().Start(&failed)) << static_cast<int>(failed);
    EXPECT_EQ(ProbeApartment(), RPC_E_CHANGED_MODE);
    SystemGraphicsServices().Stop();
    EXPECT_EQ(ProbeApartment(), S_OK) << "the apartment was not left";
    // A second start after a stop works the same way.
    ASSERT_TRUE(SystemGraphicsServices().Start(&failed));
    SystemGraphicsServices().Stop();
  }).join();
}

TEST(GraphicsServicesWin32Test, AThreadInAnotherApartmentFailsAtTheComStepAndKeepsItsApartment) {
  std::thread([] {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    GraphicsStep failed{};
    EXPECT_FALSE(SystemGraphicsServices().Start(&failed));
    EXPECT_EQ(failed, GraphicsStep::kComApartment);
    SystemGraphicsServices()
        .Stop();  // safe after the failure, and leaves the thread's own apartment
    EXPECT_EQ(ProbeApartment(), S_FALSE);
    CoUninitialize();
  }).join();
}

}  // namespace
}  // namespace platform

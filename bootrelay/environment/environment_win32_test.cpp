// The process's services on Windows: created in a single-threaded COM apartment of the calling
// thread, refused where that thread already lives in another apartment, and released so that the
// thread leaves the apartment again.
#include <windows.h>
#include <objbase.h>

#include <gtest/gtest.h>

#include <thread>

#include "bootrelay/environment/environment.h"

namespace bootrelay::internal {
namespace {

// What CoInitializeEx says about this thread's apartment when asked for the multithreaded one:
// S_OK (none yet), S_FALSE (already multithreaded) or RPC_E_CHANGED_MODE (single-threaded).
HRESULT ProbeApartment() {
  const HRESULT result = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (SUCCEEDED(result)) CoUninitialize();
  return result;
}

TEST(EnvironmentWin32Test, ServicesLiveInASingleThreadedApartmentUntilStopped) {
  std::thread([] {
    ServiceStep failed{};
    ASSERT_TRUE(StartPlatformServices(&failed)) << static_cast<int>(failed);
    EXPECT_EQ(ProbeApartment(), RPC_E_CHANGED_MODE);
    StopPlatformServices();
    EXPECT_EQ(ProbeApartment(), S_OK) << "the apartment was not left";
    // A second start after a stop works the same way.
    ASSERT_TRUE(StartPlatformServices(&failed));
    StopPlatformServices();
  }).join();
}

TEST(EnvironmentWin32Test, AThreadInAnotherApartmentFailsAtTheComStepAndKeepsItsApartment) {
  std::thread([] {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    ServiceStep failed{};
    EXPECT_FALSE(StartPlatformServices(&failed));
    EXPECT_EQ(failed, ServiceStep::kComApartment);
    StopPlatformServices();  // safe after the failure, and leaves the thread's own apartment
    EXPECT_EQ(ProbeApartment(), S_FALSE);
    CoUninitialize();
  }).join();
}

}  // namespace
}  // namespace bootrelay::internal

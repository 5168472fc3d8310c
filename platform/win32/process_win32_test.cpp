// Named mutexes that this caller may not open: they exist all the same, so a probe reports them
// held and taking the name fails without claiming it.
#include <windows.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "platform/testing/lock_names.h"
#include "platform/win32/error_win32.h"

namespace platform {
namespace {

TEST(ProcessWin32Test, AMutexThatRefusesTheCallerCountsAsHeld) {
  // A mutex whose access list denies everyone everything, as one made by another account can be.
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(D;;GA;;;WD)",
                                                                  SDDL_REVISION_1, &descriptor,
                                                                  nullptr));
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  const std::u16string name = testing::UniqueLockName("refusing");
  internal::UniqueHandle held(CreateMutexW(&attributes, FALSE, internal::Wide(name).c_str()));
  LocalFree(descriptor);
  ASSERT_TRUE(held.valid());
  HANDLE probe = OpenMutexW(SYNCHRONIZE, FALSE, internal::Wide(name).c_str());
  if (probe != nullptr) {
    CloseHandle(probe);
    GTEST_SKIP() << "this system does not enforce the mutex's access list";
  }

  bool exists = false;
  Error error;
  ASSERT_TRUE(SystemProcessServices().NamedLockExists(name, &exists, &error)) << error.text;
  EXPECT_TRUE(exists);
  EXPECT_EQ(SystemProcessServices().CreateNamedLock(name, &error), nullptr);
  EXPECT_NE(error.code, kErrorSuccess);
}

}  // namespace
}  // namespace platform

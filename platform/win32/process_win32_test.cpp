// Names taken by what this caller may not trust: a mutex it may not open exists all the same, so
// a probe reports it held, and taking the name fails without claiming it; another kind of object
// holds nothing.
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
  EXPECT_EQ(error.code, kErrorAccessDenied) << error.text;  // a squat, never "held"
}

// Another kind of object under a lock's name holds nothing: a probe finds nobody, and taking the
// name fails as a squat (kErrorInvalidHandle), never as "held".
TEST(ProcessWin32Test, AnotherKindOfObjectUnderTheNameIsNoHolder) {
  const std::u16string name = testing::UniqueLockName("event");
  internal::UniqueHandle event(CreateEventW(nullptr, TRUE, FALSE, internal::Wide(name).c_str()));
  ASSERT_TRUE(event.valid());
  bool exists = true;
  Error error;
  ASSERT_TRUE(SystemProcessServices().NamedLockExists(name, &exists, &error)) << error.text;
  EXPECT_FALSE(exists);
  EXPECT_EQ(SystemProcessServices().CreateNamedLock(name, &error), nullptr);
  EXPECT_EQ(error.code, kErrorInvalidHandle) << error.text;
}

}  // namespace
}  // namespace platform

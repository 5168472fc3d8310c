// Test support: named-lock names of this test run. Lock names are machine-wide, so each run uses
// its own.
#pragma once

#include <random>
#include <string>

#include "platform/text.h"

namespace platform::testing {

// A random id of this test process, the same in every test file.
inline const std::string& TestRunId() {
  static const std::string id = std::to_string(std::random_device{}());
  return id;
}

// u"Global\\tvtest-<what>-<run id>": a lock name no other test run on this machine uses.
inline std::u16string UniqueLockName(const std::string& what) {
  return *Utf8ToUtf16("Global\\tvtest-" + what + "-" + TestRunId());
}

}  // namespace platform::testing

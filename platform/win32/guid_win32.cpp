/*
 * Makes GUIDs with the system's CoCreateGuid and offers them through the GuidSource interface,
 * from one shared object.
 */
#include <objbase.h>
#include <windows.h>

#include "platform/guid.h"
#include "platform/win32/error_win32.h"

namespace platform {
namespace {

class CoCreateGuidSource final : public GuidSource {
 public:
  bool NewGuid(Guid* guid, Error* error) override {
    GUID made{};
    // Filled into a local first, so a failed call leaves the caller's `guid` untouched.
    const HRESULT result = ::CoCreateGuid(&made);
    if (FAILED(result)) {
      return internal::FailWindows(error, "CoCreateGuid", static_cast<std::uint32_t>(result));
    }
    guid->data1 = made.Data1;
    guid->data2 = made.Data2;
    guid->data3 = made.Data3;
    for (std::size_t i = 0; i < guid->data4.size(); ++i) guid->data4[i] = made.Data4[i];
    return true;
  }
};

}  // namespace

// Built on the first call, thread-safely by the language's rules; callers borrow the reference and
// never own it.
GuidSource& SystemGuidSource() {
  static CoCreateGuidSource source;
  return source;
}

}  // namespace platform

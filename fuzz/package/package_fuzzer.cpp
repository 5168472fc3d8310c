// Feeds arbitrary bytes to verify_package as the contents of a package file held in memory.
#include <cstddef>
#include <cstdint>

#include "logferry/package/package.h"
#include "platform/testing/fake_clock.h"
#include "platform/testing/memory_file_system.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  platform::testing::MemoryFileSystem files(data, size);
  platform::testing::FakeClock clock;
  logferry::PackageServices services{files, platform::SystemHashProvider(),
                                     platform::SystemCompression(), clock};
  logferry::PackageInfo info;
  logferry::PackageFault fault;
  const bool ok = logferry::verify_package(services, "fuzz.tvlog", &info, &fault);
  // What the reader reports must agree with what it accepted.
  if (ok) {
    if (fault.check != logferry::PackageCheck::kPassed || info.file_size != size ||
        info.entries.empty()) {
      __builtin_trap();
    }
    std::uint64_t original = 0;
    for (const logferry::PackageEntryInfo& entry : info.entries) {
      if (!logferry::is_safe_archive_path(entry.archive_path)) __builtin_trap();
      original += entry.original_size;
    }
    if (original != info.total_original_size) __builtin_trap();
  } else if (fault.check == logferry::PackageCheck::kPassed) {
    __builtin_trap();
  }
  return 0;
}

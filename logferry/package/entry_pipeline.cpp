#include "logferry/package/entry_pipeline.h"

#include <algorithm>

namespace logferry::internal {

unsigned worker_count(unsigned requested, std::size_t inputs) {
  const unsigned count = requested != 0 ? requested : std::thread::hardware_concurrency();
  return static_cast<unsigned>(
      std::min<std::size_t>(std::clamp(count, 1u, kMaxPackageWorkers), inputs));
}

std::vector<BuiltEntry> build_entries(PackageServices& services,
                                      const std::vector<PackageInput>& inputs, unsigned workers) {
  std::vector<BuiltEntry> built(inputs.size());
  std::mutex open_lock;   // one source file is opened at a time
  std::mutex state_lock;  // guards the three below
  std::size_t next = 0;
  std::size_t end = inputs.size();  // no input from here on is started
  std::exception_ptr thrown;

  const auto work = [&] {
    for (;;) {
      std::size_t index = 0;
      {
        const std::lock_guard lock(state_lock);
        if (next >= end) return;
        index = next++;
      }
      BuiltEntry& slot = built[index];
      try {
        slot.built = build_entry(services, inputs[index], static_cast<std::uint32_t>(index),
                                 &slot.entry, &slot.fault, &open_lock);
      } catch (...) {
        const std::lock_guard lock(state_lock);
        if (!thrown) thrown = std::current_exception();
        end = 0;
        return;
      }
      if (!slot.built && !inputs[index].optional) {
        const std::lock_guard lock(state_lock);
        end = std::min(end, index + 1);
      }
    }
  };

  std::vector<std::thread> threads;
  threads.reserve(workers);
  try {
    for (unsigned i = 1; i < workers; ++i) threads.emplace_back(work);
  } catch (...) {
    // A thread the system would not start: the others and the calling thread do its share.
  }
  work();
  for (std::thread& thread : threads) thread.join();
  if (thrown) std::rethrow_exception(thrown);
  return built;
}

}  // namespace logferry::internal

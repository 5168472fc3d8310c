// The package's entry pipeline: entries built from their inputs on worker threads for the writer,
// and decoded and checked on threads of their own while the reader reads on. Internal to the
// package reader and writer.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "logferry/package/package.h"
#include "logferry/package/package_entry.h"

namespace logferry::internal {

// One input's outcome: its entry, or why it could not become one.
struct BuiltEntry {
  PackageEntry entry;
  PackageFault fault;
  bool built = false;
};

// The threads to use for `inputs` inputs when `requested` (0: one per core) are asked for: at
// least 1, at most kMaxPackageWorkers and never more than the inputs.
unsigned worker_count(unsigned requested, std::size_t inputs);

// Builds the entries of `inputs` on `workers` threads, the calling one included, each thread
// taking the next input in order. Once an input that is not optional has failed, no later input
// is started: on return every input up to the first such failure has its outcome, and those after
// it may have none. The first exception a thread meets stops all of them and is rethrown here,
// after every thread has ended.
std::vector<BuiltEntry> build_entries(PackageServices& services,
                                      const std::vector<PackageInput>& inputs, unsigned workers);

// Decodes and checks entries (decode_entry) on its own threads while the reader goes on to the
// next ones. Queued or in progress are as many entries as it has threads, whatever their size,
// and beyond that more while their stored bytes stay within 8 MiB: small entries then pass without
// a thread waiting for each. Failures are kept by entry index, so the reader can report the one
// that comes first in the file.
class EntryDecoder {
 public:
  EntryDecoder(PackageServices& services, unsigned threads) : services_(services) {
    threads_.reserve(threads);
    try {
      for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
    } catch (...) {
      // A thread the system would not start: the others do its share, or add() decodes inline.
    }
  }
  ~EntryDecoder() {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }
  EntryDecoder(const EntryDecoder&) = delete;
  EntryDecoder& operator=(const EntryDecoder&) = delete;

  // Queues entry `index` with its stored bytes; waits while the decoder is full.
  void add(std::uint32_t index, const PackageEntryInfo& entry, std::vector<std::uint8_t> stored) {
    Job job{index, entry, std::move(stored)};
    if (threads_.empty()) {
      decode(job);
      return;
    }
    const std::size_t size = job.stored.size();
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] {
      return in_flight_ < threads_.size() || in_flight_bytes_ + size <= kAheadBytes;
    });
    ++in_flight_;
    in_flight_bytes_ += size;
    jobs_.push_back(std::move(job));
    lock.unlock();
    wake_.notify_one();
  }

  // True once an entry has failed (or a decode threw): the reader need not read further.
  bool failed() {
    const std::lock_guard lock(mutex_);
    return first_failed_.has_value() || thrown_ != nullptr;
  }

  // Waits for every queued entry. When one failed, `info` keeps only the entries before the first
  // that failed, `fault` (optional) says why, and the result is true. Rethrows what a decode threw.
  bool first_failure(PackageInfo* info, PackageFault* fault) {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [this] { return in_flight_ == 0; });
    if (thrown_ != nullptr) std::rethrow_exception(std::exchange(thrown_, nullptr));
    if (!first_failed_) return false;
    info->entries.resize(*first_failed_);
    if (fault != nullptr) *fault = first_fault_;
    return true;
  }

 private:
  static constexpr std::size_t kAheadBytes = std::size_t{8} << 20;

  struct Job {
    std::uint32_t index = 0;
    PackageEntryInfo entry;
    std::vector<std::uint8_t> stored;
  };

  void run() {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      decode(job);
      {
        const std::lock_guard lock(mutex_);
        --in_flight_;
        in_flight_bytes_ -= job.stored.size();
      }
      room_.notify_all();
    }
  }

  void decode(Job& job) {
    PackageFault fault;
    std::vector<std::uint8_t> original;
    bool ok = false;
    std::exception_ptr thrown;
    try {
      ok = decode_entry(services_, job.stored, job.entry, job.index, &original, &fault);
    } catch (...) {
      thrown = std::current_exception();
    }
    const std::lock_guard lock(mutex_);
    if (thrown != nullptr) {
      if (thrown_ == nullptr) thrown_ = thrown;
    } else if (!ok && (!first_failed_ || job.index < *first_failed_)) {
      first_failed_ = job.index;
      first_fault_ = std::move(fault);
    }
  }

  PackageServices& services_;
  std::mutex mutex_;              // guards everything below
  std::condition_variable wake_;  // a job was queued, or the decoder stops
  std::condition_variable room_;  // a job was finished
  std::deque<Job> jobs_;
  std::size_t in_flight_ = 0;        // queued or being decoded
  std::size_t in_flight_bytes_ = 0;  // their stored bytes
  bool stopping_ = false;
  std::optional<std::uint32_t> first_failed_;
  PackageFault first_fault_;
  std::exception_ptr thrown_;
  std::vector<std::thread> threads_;  // last: started after everything they use
};

}  // namespace logferry::internal

#include "logferry/package/package.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace logferry {
namespace {

constexpr std::array<std::uint8_t, 4> kMagic = {'T', 'V', 'L', 'G'};

void store_le(std::uint8_t* at, std::uint64_t value, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint64_t load_le(const std::uint8_t* at, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = width; i-- > 0;) value = (value << 8) | at[i];
  return value;
}

bool add_checked(std::uint64_t& sum, std::uint64_t value) {
  if (value > std::numeric_limits<std::uint64_t>::max() - sum) return false;
  sum += value;
  return true;
}

std::array<std::uint8_t, kPackageHeaderSize> encode_file_header(const PackageHeader& header) {
  std::array<std::uint8_t, kPackageHeaderSize> bytes{};
  std::memcpy(bytes.data(), header.magic.data(), header.magic.size());
  store_le(&bytes[4], header.version, 2);
  store_le(&bytes[6], header.header_size, 2);
  store_le(&bytes[8], header.entry_count, 4);
  store_le(&bytes[12], header.manifest_length, 4);
  store_le(&bytes[16], header.created_unix_ms, 8);
  store_le(&bytes[24], header.total_original_size, 8);
  store_le(&bytes[32], header.total_stored_size, 8);
  return bytes;
}

PackageHeader decode_file_header(const std::array<std::uint8_t, kPackageHeaderSize>& bytes) {
  PackageHeader header;
  std::memcpy(header.magic.data(), bytes.data(), header.magic.size());
  header.version = static_cast<std::uint16_t>(load_le(&bytes[4], 2));
  header.header_size = static_cast<std::uint16_t>(load_le(&bytes[6], 2));
  header.entry_count = static_cast<std::uint32_t>(load_le(&bytes[8], 4));
  header.manifest_length = static_cast<std::uint32_t>(load_le(&bytes[12], 4));
  header.created_unix_ms = load_le(&bytes[16], 8);
  header.total_original_size = load_le(&bytes[24], 8);
  header.total_stored_size = load_le(&bytes[32], 8);
  return header;
}

// The entry header followed by the UTF-8 archive path.
std::vector<std::uint8_t> encode_entry_head(const PackageEntry& entry) {
  std::vector<std::uint8_t> bytes(kEntryHeaderSize + entry.archive_path_utf8.size(), 0);
  store_le(&bytes[0], entry.archive_path_utf8.size(), 4);
  bytes[4] = entry.compression;
  bytes[5] = entry.source;
  store_le(&bytes[8], entry.original_size, 8);
  store_le(&bytes[16], entry.stored_size, 8);
  store_le(&bytes[24], entry.modified_unix_ms, 8);
  std::memcpy(&bytes[32], entry.sha256.data(), entry.sha256.size());
  std::memcpy(&bytes[kEntryHeaderSize], entry.archive_path_utf8.data(),
              entry.archive_path_utf8.size());
  return bytes;
}

// One input's outcome: its entry, or why it could not become one.
struct BuiltEntry {
  PackageEntry entry;
  PackageFault fault;
  bool built = false;
};

unsigned worker_count(unsigned requested, std::size_t inputs) {
  const unsigned count = requested != 0 ? requested : std::thread::hardware_concurrency();
  return static_cast<unsigned>(
      std::min<std::size_t>(std::clamp(count, 1u, kMaxPackageWorkers), inputs));
}

// Builds the entries of `inputs` on `workers` threads, the calling one included, each thread
// taking the next input in order. Once an input that is not optional has failed, no later input
// is started: on return every input up to the first such failure has its outcome, and those after
// it may have none. The first exception a thread meets stops all of them and is rethrown here,
// after every thread has ended.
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
        slot.built =
            internal::build_entry(services, inputs[index], static_cast<std::uint32_t>(index),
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
      ok = internal::decode_entry(services_, job.stored, job.entry, job.index, &original, &fault);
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
  std::mutex mutex_;  // guards everything below
  std::condition_variable wake_;  // a job was queued, or the decoder stops
  std::condition_variable room_;  // a job was finished
  std::deque<Job> jobs_;
  std::size_t in_flight_ = 0;  // queued or being decoded
  std::size_t in_flight_bytes_ = 0;  // their stored bytes
  bool stopping_ = false;
  std::optional<std::uint32_t> first_failed_;
  PackageFault first_fault_;
  std::exception_ptr thrown_;
  std::vector<std::thread> threads_;  // last: started after everything they use
};

// read_package of the package open as `file` (from its current position, the start), with the
// entries decoded on `decoders` threads (0: on the calling thread, in turn). With threads there
// is no visitor: it would need the decoded bytes in file order.
bool read_package_from(PackageServices& services, platform::File& file, PackageInfo* info,
                       const PackageEntryVisitor& visitor, PackageFault* fault, unsigned decoders);

// read_package_from of the file at `package_path`, opened for reading.
bool read_package_on(PackageServices& services, const std::filesystem::path& package_path,
                     PackageInfo* info, const PackageEntryVisitor& visitor, PackageFault* fault,
                     unsigned decoders);

// Sequential reads that know how many bytes of the file remain, so no length field can make the
// reader allocate more than the file holds. A read that fails tells whether the content ran out
// (failed_call() false) or a read call failed (failed_call() true, with error()).
//
// Every byte read is hashed too, so the package's digest is that of the very bytes checked, read
// once through one handle.
class PackageReader {
 public:
  PackageReader(platform::File& file, std::uint64_t file_size, platform::HashProvider& hashes)
      : file_(file), remaining_(file_size), hash_(hashes.NewSha256(&digest_error_)) {}

  bool read(std::span<std::uint8_t> buffer) {
    if (buffer.size() > remaining_) return false;
    switch (internal::read_exact(file_, buffer, &error_)) {
      case internal::ReadResult::kDone: break;
      case internal::ReadResult::kEnded: return false;
      case internal::ReadResult::kFailed:
        failed_call_ = true;
        return false;
    }
    remaining_ -= buffer.size();
    if (hash_ != nullptr && !hash_->Update(buffer, &digest_error_)) hash_.reset();
    return true;
  }

  bool read(std::uint64_t length, std::vector<std::uint8_t>& bytes) {
    if (length > remaining_) return false;
    bytes.assign(static_cast<std::size_t>(length), 0);
    return read(bytes);
  }

  bool skip(std::uint64_t length) {
    if (length > remaining_) return false;
    std::array<std::uint8_t, 64 * 1024> scratch;
    while (length > 0) {
      const std::size_t chunk = length < scratch.size() ? static_cast<std::size_t>(length)
                                                        : scratch.size();
      if (!read(std::span(scratch).first(chunk))) return false;
      length -= chunk;
    }
    return true;
  }

  // The end as the file size promised, and no byte after it (the file may have grown).
  bool at_end() {
    if (remaining_ != 0) return false;
    std::uint8_t extra = 0;
    std::size_t read_count = 0;
    if (!file_.Read(std::span(&extra, 1), &read_count, &error_)) {
      failed_call_ = true;
      return false;
    }
    return read_count == 0;
  }

  [[nodiscard]] bool failed_call() const { return failed_call_; }
  [[nodiscard]] const platform::Error& error() const { return error_; }
  // The SHA-256 of every byte read; false, with the failed hash call's error, when hashing failed.
  [[nodiscard]] bool digest(platform::Sha256Digest* digest, platform::Error* error) {
    if (hash_ == nullptr || !hash_->Finish(digest, &digest_error_)) {
      *error = digest_error_;
      return false;
    }
    return true;
  }

 private:
  platform::File& file_;
  std::uint64_t remaining_;
  platform::Error digest_error_;                // before hash_, which is made into it
  std::unique_ptr<platform::Sha256Hash> hash_;  // null once hashing failed
  bool failed_call_ = false;
  platform::Error error_;
};

}  // namespace

const char* describe_package_check(PackageCheck check) {
  switch (check) {
    case PackageCheck::kPassed: return "passed";
    case PackageCheck::kOpen: return "the file cannot be opened";
    case PackageCheck::kFileSize: return "file size is not 64 to 67108864 bytes";
    case PackageCheck::kHeaderRead: return "the file header cannot be read";
    case PackageCheck::kMagic: return "magic is not \"TVLG\"";
    case PackageCheck::kVersion: return "version is not 1";
    case PackageCheck::kHeaderSize: return "header size is not 64";
    case PackageCheck::kEntryCount: return "entry count is not 1 to 10000";
    case PackageCheck::kManifestLength: return "manifest length is not 1 to 4194304";
    case PackageCheck::kManifestRead: return "the manifest runs past the end of the file";
    case PackageCheck::kEntryHeaderRead: return "the entry header runs past the end of the file";
    case PackageCheck::kPathLength: return "archive path length is not 1 to 4096";
    case PackageCheck::kStoredSize: return "stored size is above 67108864 or wrong";
    case PackageCheck::kSource: return "source is not 1 to 3";
    case PackageCheck::kPathRead: return "the archive path runs past the end of the file";
    case PackageCheck::kPathEncoding: return "archive path is not valid UTF-8 or UTF-16";
    case PackageCheck::kPathUnsafe: return "archive path is not a safe relative path";
    case PackageCheck::kStoredRead: return "the stored bytes run past the end of the file";
    case PackageCheck::kOriginalSize: return "original size is above 67108864";
    case PackageCheck::kCompression: return "compression code or stored size is invalid";
    case PackageCheck::kDecompress:
      return "the stored bytes do not decompress to the original size";
    case PackageCheck::kDigest: return "entry SHA-256 does not match";
    case PackageCheck::kSizeOverflow: return "size totals overflow";
    case PackageCheck::kTotalOriginalSize: return "header total original size does not match";
    case PackageCheck::kTotalStoredSize: return "header total stored size does not match";
    case PackageCheck::kTrailingBytes: return "bytes follow the last entry";
    case PackageCheck::kFileDigest: return "the package digest cannot be computed";
    case PackageCheck::kRefusedByCaller: return "the caller stopped at an entry";
    case PackageCheck::kRead: return "the file cannot be read";
    case PackageCheck::kInputCount:
      return "the input list is empty or holds more than 10000 inputs";
    case PackageCheck::kSourceOpen: return "the source file cannot be opened";
    case PackageCheck::kSourceSize: return "the source file is larger than 67108864 bytes";
    case PackageCheck::kSourceRead: return "the source file cannot be read";
    case PackageCheck::kSourceInfo: return "the source file's attributes cannot be read";
    case PackageCheck::kSourceDigest: return "the SHA-256 of the source file cannot be computed";
    case PackageCheck::kCreate: return "the package file cannot be created";
    case PackageCheck::kWrite: return "the package file cannot be written";
    case PackageCheck::kFlush: return "the package file cannot be flushed and closed";
  }
  return "unknown check";
}

bool is_entry_check(PackageCheck check) {
  return (check >= PackageCheck::kEntryHeaderRead && check <= PackageCheck::kSizeOverflow) ||
         check == PackageCheck::kRefusedByCaller ||
         (check >= PackageCheck::kSourceOpen && check <= PackageCheck::kSourceDigest);
}

bool write_package(PackageServices& services, const std::filesystem::path& package_path,
                   const std::vector<PackageInput>& inputs, PackageInfo* info, PackageFault* fault,
                   std::vector<std::size_t>* left_out, unsigned workers) {
  using internal::fail;
  if (fault != nullptr) *fault = {};
  if (inputs.empty() || inputs.size() > kMaxPackageEntries) {
    return fail(fault, PackageCheck::kInputCount, 0);
  }

  std::vector<PackageEntry> entries;
  entries.reserve(inputs.size());
  PackageHeader header;
  header.magic = kMagic;
  header.version = kPackageVersion;
  header.header_size = kPackageHeaderSize;
  if (left_out != nullptr) left_out->clear();
  {
    std::vector<BuiltEntry> built =
        build_entries(services, inputs, worker_count(workers, inputs.size()));
    // In input order, as if each entry had been built just now.
    for (std::uint32_t index = 0; index < inputs.size(); ++index) {
      BuiltEntry& outcome = built[index];
      if (!outcome.built) {
        if (!inputs[index].optional) {
          if (fault != nullptr) *fault = std::move(outcome.fault);
          return false;
        }
        if (left_out != nullptr) left_out->push_back(index);
        continue;
      }
      const PackageEntry& entry = entries.emplace_back(std::move(outcome.entry));
      if (!add_checked(header.total_original_size, entry.original_size)) {
        return fail(fault, PackageCheck::kSizeOverflow, index);
      }
      header.total_stored_size += entry.stored_size;  // each at most 64 MiB, at most 10000
    }
  }
  if (entries.empty()) return fail(fault, PackageCheck::kInputCount, 0);
  header.entry_count = static_cast<std::uint32_t>(entries.size());
  header.created_unix_ms = services.clock.UnixMs();

  const std::string manifest = build_package_manifest(header.created_unix_ms, entries);
  // A longer manifest does not fit the reader's limit (nor, past 4 GiB, the length field).
  if (manifest.size() > kMaxManifestLength) {
    return fail(fault, PackageCheck::kManifestLength, 0, {},
                "the manifest would be " + std::to_string(manifest.size()) + " bytes");
  }
  header.manifest_length = static_cast<std::uint32_t>(manifest.size());

  // Written, then read back and verified through the same handle, held without sharing: what is
  // verified is what was written, whatever happens to the package's name meanwhile.
  platform::Error error;
  std::unique_ptr<platform::File> file = services.files.OpenFile(
      package_path, platform::FileAccess::kReadWrite, platform::FileDisposition::kCreateAlways,
      platform::FileOpenOptions{.share = platform::kShareNone}, &error);
  if (file == nullptr) return fail(fault, PackageCheck::kCreate, 0, error);
  {
    const auto write_failed = [&] { return fail(fault, PackageCheck::kWrite, 0, error); };
    const auto head = encode_file_header(header);
    if (!platform::WriteAll(*file, head, &error)) return write_failed();
    if (!platform::WriteAll(*file, platform::AsBytes(manifest), &error)) {
      return write_failed();
    }
    for (PackageEntry& entry : entries) {
      if (!platform::WriteAll(*file, encode_entry_head(entry), &error) ||
          !platform::WriteAll(*file, entry.stored_bytes, &error)) {
        return write_failed();
      }
      std::vector<std::uint8_t>().swap(entry.stored_bytes);  // written: give the memory back
    }
    if (!file->Flush(&error)) return fail(fault, PackageCheck::kFlush, 0, error);
  }
  entries.clear();

  PackageInfo verified;
  const unsigned decoders = worker_count(workers, header.entry_count);
  const bool read_back = file->Rewind(&error)
                             ? read_package_from(services, *file, &verified, nullptr, fault,
                                                 decoders > 1 ? decoders : 0)
                             : fail(fault, PackageCheck::kRead, 0, error);
  if (!read_back) {
    if (fault != nullptr) {
      fault->reason = "the written package fails verification: " + fault->reason;
    }
    return false;
  }
  if (!file->Close(&error)) return fail(fault, PackageCheck::kFlush, 0, error);
  *info = std::move(verified);
  return true;
}

bool read_package_header(platform::FileSystem& files, const std::filesystem::path& package_path,
                         PackageHeader* header, PackageFault* fault) {
  using internal::fail;
  if (fault != nullptr) *fault = {};
  platform::Error error;
  std::unique_ptr<platform::File> file =
      files.OpenFile(package_path, platform::FileAccess::kRead,
                     platform::FileDisposition::kOpenExisting,
                     platform::FileOpenOptions{.share = platform::kShareAll}, &error);
  if (file == nullptr) return fail(fault, PackageCheck::kOpen, 0, error);
  std::array<std::uint8_t, kPackageHeaderSize> head{};
  switch (internal::read_exact(*file, head, &error)) {
    case internal::ReadResult::kDone: break;
    case internal::ReadResult::kEnded: return fail(fault, PackageCheck::kFileSize, 0);
    case internal::ReadResult::kFailed: return fail(fault, PackageCheck::kRead, 0, error);
  }
  *header = decode_file_header(head);
  return true;
}

bool verify_package(PackageServices& services, const std::filesystem::path& package_path,
                    PackageInfo* info, PackageFault* fault) {
  return read_package_on(services, package_path, info, nullptr, fault, 0);
}

bool read_package(PackageServices& services, const std::filesystem::path& package_path,
                  PackageInfo* info, const PackageEntryVisitor& visitor, PackageFault* fault) {
  return read_package_on(services, package_path, info, visitor, fault, 0);
}

namespace {

bool read_package_on(PackageServices& services, const std::filesystem::path& package_path,
                     PackageInfo* info, const PackageEntryVisitor& visitor, PackageFault* fault,
                     unsigned decoders) {
  *info = PackageInfo{};
  if (fault != nullptr) *fault = {};
  platform::Error error;
  std::unique_ptr<platform::File> file = services.files.OpenFile(
      package_path, platform::FileAccess::kRead, platform::FileDisposition::kOpenExisting,
      platform::FileOpenOptions{.share = platform::kShareAll}, &error);
  if (file == nullptr) return internal::fail(fault, PackageCheck::kOpen, 0, error);
  return read_package_from(services, *file, info, visitor, fault, decoders);
}

bool read_package_from(PackageServices& services, platform::File& file, PackageInfo* info,
                       const PackageEntryVisitor& visitor, PackageFault* fault, unsigned decoders) {
  std::uint32_t index = 0;
  platform::Error error;
  std::optional<EntryDecoder> decoder;
  // The first failure in file order: an entry still being decoded may have failed before this.
  const auto fail = [&](PackageCheck check) {
    if (decoder && decoder->first_failure(info, fault)) return false;
    return internal::fail(fault, check, index, error);
  };
  *info = PackageInfo{};
  if (fault != nullptr) *fault = {};

  std::uint64_t file_size = 0;
  if (!file.GetSize(&file_size, &error)) return fail(PackageCheck::kOpen);
  if (file_size < kPackageHeaderSize || file_size > kMaxPackageFileSize) {
    return fail(PackageCheck::kFileSize);
  }
  // A hash that fails fails the digest check, after every other check has passed.
  PackageReader reader(file, file_size, services.hashes);
  // A read that ran past the promised end fails its check; a read call that failed fails kRead.
  const auto read_failed = [&](PackageCheck check) {
    if (!reader.failed_call()) return fail(check);
    error = reader.error();
    return fail(PackageCheck::kRead);
  };

  std::array<std::uint8_t, kPackageHeaderSize> head{};
  if (!reader.read(head)) return read_failed(PackageCheck::kHeaderRead);
  const PackageHeader header = decode_file_header(head);
  if (header.magic != kMagic) return fail(PackageCheck::kMagic);
  if (header.version != kPackageVersion) return fail(PackageCheck::kVersion);
  if (header.header_size != kPackageHeaderSize) return fail(PackageCheck::kHeaderSize);
  if (header.entry_count < 1 || header.entry_count > kMaxPackageEntries) {
    return fail(PackageCheck::kEntryCount);
  }
  if (header.manifest_length < 1 || header.manifest_length > kMaxManifestLength) {
    return fail(PackageCheck::kManifestLength);
  }
  info->created_unix_ms = header.created_unix_ms;
  info->total_original_size = header.total_original_size;

  if (!reader.skip(header.manifest_length)) return read_failed(PackageCheck::kManifestRead);
  if (decoders > 0 && !visitor) decoder.emplace(services, decoders);

  std::uint64_t sum_original = 0;
  std::uint64_t sum_stored = 0;
  std::vector<std::uint8_t> path_bytes;
  std::vector<std::uint8_t> stored;
  std::vector<std::uint8_t> original;
  for (; index < header.entry_count; ++index) {
    if (decoder && decoder->failed()) break;
    std::array<std::uint8_t, kEntryHeaderSize> entry_head{};
    if (!reader.read(entry_head)) return read_failed(PackageCheck::kEntryHeaderRead);
    const std::uint64_t path_length = load_le(&entry_head[0], 4);
    PackageEntryInfo entry;
    entry.compression = entry_head[4];
    entry.source = entry_head[5];
    entry.original_size = load_le(&entry_head[8], 8);
    entry.stored_size = load_le(&entry_head[16], 8);
    entry.modified_unix_ms = load_le(&entry_head[24], 8);
    std::memcpy(entry.sha256.data(), &entry_head[32], entry.sha256.size());
    if (path_length < 1 || path_length > kMaxArchivePathBytes) {
      return fail(PackageCheck::kPathLength);
    }
    if (entry.stored_size > kMaxEntrySize) return fail(PackageCheck::kStoredSize);
    if (entry.source < kSourceUnassigned || entry.source > kSourceReport) {
      return fail(PackageCheck::kSource);
    }

    if (!reader.read(path_length, path_bytes)) return read_failed(PackageCheck::kPathRead);
    std::optional<std::u16string> path = from_utf8_strict(
        std::string_view(reinterpret_cast<const char*>(path_bytes.data()), path_bytes.size()));
    if (!path) return fail(PackageCheck::kPathEncoding);
    if (!is_safe_archive_path(*path)) return fail(PackageCheck::kPathUnsafe);
    entry.archive_path = std::move(*path);

    if (!reader.read(entry.stored_size, stored)) return read_failed(PackageCheck::kStoredRead);
    if (decoder) {
      decoder->add(index, entry, std::exchange(stored, {}));
    } else if (!internal::decode_entry(services, stored, entry, index, &original, fault)) {
      return false;
    }
    std::vector<std::uint8_t>().swap(stored);
    if (!add_checked(sum_original, entry.original_size) ||
        !add_checked(sum_stored, entry.stored_size)) {
      return fail(PackageCheck::kSizeOverflow);
    }
    if (visitor && !visitor(entry, original)) return fail(PackageCheck::kRefusedByCaller);
    std::vector<std::uint8_t>().swap(original);
    info->entries.push_back(std::move(entry));
  }

  if (decoder && decoder->first_failure(info, fault)) return false;
  if (sum_original != info->total_original_size) return fail(PackageCheck::kTotalOriginalSize);
  if (sum_stored != header.total_stored_size) return fail(PackageCheck::kTotalStoredSize);
  if (!reader.at_end()) return read_failed(PackageCheck::kTrailingBytes);

  info->file_size = file_size;
  if (!reader.digest(&info->sha256, &error)) return fail(PackageCheck::kFileDigest);
  return true;
}

}  // namespace
}  // namespace logferry

#include "bootrelay/log/log_writer.h"

#include <array>
#include <charconv>
#include <chrono>
#include <system_error>

#include "bootrelay/log/diagnostic_purge.h"
#include "bootrelay/log/log_events.h"
#include "platform/text.h"

namespace bootrelay {
namespace {

constexpr auto kWriterWait = std::chrono::milliseconds(200);
constexpr std::size_t kBatchInitialLines = 128;
constexpr std::size_t kBatchRetainedLines = 2048;
constexpr std::size_t kTextUnitsPerLineReserve = 64;
constexpr std::size_t kBytesRetained = 1024 * 1024;
constexpr std::size_t kBytesPerLineReserve = 128;

// "<stem>_YYYYMMDD.trl"
std::u16string LogFileName(std::u16string_view stem, const platform::CivilDate& date) {
  std::array<char, 16> digits{};
  auto put = [&](std::size_t at, unsigned value, int width) {
    for (int i = width - 1; i >= 0; --i) {
      digits[at + static_cast<std::size_t>(i)] = static_cast<char>('0' + value % 10);
      value /= 10;
    }
  };
  put(0, static_cast<unsigned>(date.year), 4);
  put(4, date.month, 2);
  put(6, date.day, 2);
  std::u16string name(stem);
  name += u'_';
  name += platform::WidenAscii(std::string_view(digits.data(), 8));
  name += u".trl";
  return name;
}

std::unique_ptr<platform::File> OpenForAppending(platform::Directory& folder,
                                                 const std::filesystem::path& name,
                                                 platform::Error* error) {
  return folder.OpenFile(name, platform::FileAccess::kAppend,
                         platform::FileDisposition::kOpenAlways, {.share = platform::kShareRead},
                         error);
}

// Whether the entry that refused the day's open, with `refusal`, was planted in its way: a
// folder or device, or a file whose rights refuse us. A link never is (it is not moved), nor a
// file another program holds for a moment (a sharing violation).
bool PlantedInTheWay(platform::Directory& folder, const std::filesystem::path& name,
                     const platform::Error& refusal) {
  platform::FileInfo found;
  platform::Error error;
  if (!folder.GetEntryInfo(name, &found, &error)) return false;
  if ((found.attributes & platform::kAttributeReparsePoint) != 0) return false;
  const bool not_a_file =
      (found.attributes & (platform::kAttributeDirectory | platform::kAttributeDevice)) != 0;
  return not_a_file || refusal.code == platform::kErrorAccessDenied;
}

// Moves the entry `name` to a free name beside it ("<name>.aside-<ms>", counting up), never
// replacing anything there.
bool MoveAside(platform::Directory& folder, const std::filesystem::path& name,
               std::uint64_t unix_ms) {
  constexpr int kTries = 16;
  for (int i = 0; i < kTries; ++i) {
    std::filesystem::path aside = name;
    aside += ".aside-" + std::to_string(unix_ms + static_cast<std::uint64_t>(i));
    platform::FileInfo taken;
    platform::Error error;
    if (folder.GetEntryInfo(aside, &taken, &error)) continue;
    if (error.code != platform::kErrorFileNotFound) return false;
    return folder.RenameFile(name, folder, aside, &error);
  }
  return false;
}

}  // namespace

// The log folder can be written by every user of the PC, and this process may be elevated, so
// the day's file is opened inside the folder held open, and:
// - a link planted under the day's name is never followed, and a file that has another name too
//   (a hard link to a file elsewhere) is refused as a link is: the start fails;
// - anything else there that cannot be appended to (a folder, a FIFO, a file whose rights refuse
//   us) is moved aside within the folder and the day's file is made anew, so a planted entry
//   cannot keep the log, and every update with it, from starting.
std::unique_ptr<platform::File> OpenDayFile(platform::Directory& folder,
                                            const std::filesystem::path& name,
                                            std::uint64_t unix_ms) {
  platform::Error error;
  std::unique_ptr<platform::File> file = OpenForAppending(folder, name, &error);
  if (!file) {
    if (!PlantedInTheWay(folder, name, error) || !MoveAside(folder, name, unix_ms)) return nullptr;
    file = OpenForAppending(folder, name, &error);
    if (!file) return nullptr;
  }
  platform::FileInfo info;
  if (!file->GetInfo(&info, &error) || platform::HasOtherNames(info)) return nullptr;
  return file;
}

LogWriter::LogWriter(platform::FileSystem& file_system, platform::Clock& clock)
    : file_system_(&file_system), clock_(&clock) {}

LogWriter::~LogWriter() { CloseLogFile(); }

void LogWriter::UseServices(platform::FileSystem& file_system, platform::Clock& clock) {
  file_system_ = &file_system;
  clock_ = &clock;
}

std::filesystem::path LogWriter::path() const {
  std::lock_guard lock(mutex_);
  return path_;
}

bool LogWriter::OpenLogFile(const std::filesystem::path& directory, std::u16string_view stem) {
  if (IsOpen()) return false;
  InitialiseSealing();

  const std::uint64_t now = clock_->UnixMs();
  const platform::CivilDate date = platform::LocalDateAt(now, clock_->UtcOffsetSeconds(now));
  const auto name = platform::PathFromUtf16(LogFileName(stem, date));
  if (!name) return false;
  const std::filesystem::path path = directory / *name;

  platform::Error error;
  const std::unique_ptr<platform::Directory> folder =
      file_system_->OpenDirectory(directory, &error);
  if (!folder) return false;
  file_ = OpenDayFile(*folder, *name, clock_->UnixMs());
  if (!file_) return false;

  {
    std::lock_guard lock(mutex_);
    path_ = path;
    running_ = true;
    queue_.text.clear();
    queue_.lines.clear();
  }
  open_.store(true, std::memory_order_release);
  try {
    writer_ = std::thread(&LogWriter::WriterThread, this);
  } catch (const std::system_error&) {
    // Without a writer nothing would ever reach the file: leave the log closed, not half-open.
    {
      std::lock_guard lock(mutex_);
      running_ = false;
      path_.clear();
    }
    open_.store(false, std::memory_order_release);
    file_.reset();
    return false;
  }
  return true;
}

void LogWriter::Append(bool flush, std::u16string_view text) {
  bool was_empty;
  {
    std::lock_guard lock(mutex_);
    if (!running_) return;
    was_empty = queue_.lines.empty();
    queue_.lines.push_back(LogLine{queue_.text.size(), text.size(), flush});
    queue_.text.append(text);
  }
  // The writer waits only on an empty queue, so only the first line of a batch needs to wake it.
  if (was_empty) wake_.notify_one();
}

void LogWriter::CloseLogFile() {
  if (!IsOpen()) return;
  {
    std::lock_guard lock(mutex_);
    running_ = false;
  }
  wake_.notify_all();
  writer_.join();

  platform::Error error;
  (void)file_->Flush(&error);
  (void)file_->Close(&error);
  file_.reset();
  open_.store(false, std::memory_order_release);
  std::lock_guard lock(mutex_);
  path_.clear();
}

void LogWriter::WriterThread() {
  ReserveBatch();
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      wake_.wait_for(lock, kWriterWait, [this] { return !queue_.lines.empty() || !running_; });
      if (!running_ && queue_.lines.empty()) break;
      std::swap(batch_, queue_);  // the batch is empty here, so the queue gets its storage back
    }
    WriteBatch();
    if (batch_.lines.capacity() > kBatchRetainedLines ||
        batch_.text.capacity() > kBatchRetainedLines * kTextUnitsPerLineReserve) {
      batch_ = LogQueue();
      ReserveBatch();
    }
    if (bytes_.capacity() > kBytesRetained) std::string().swap(bytes_);
  }
  batch_ = LogQueue();
  std::string().swap(bytes_);
}

void LogWriter::ReserveBatch() {
  batch_.lines.reserve(kBatchInitialLines);
  batch_.text.reserve(kBatchInitialLines * kTextUnitsPerLineReserve);
}

void LogWriter::WriteBatch() {
  if (batch_.lines.empty()) return;
  bytes_.clear();
  bytes_.reserve(batch_.lines.size() * kBytesPerLineReserve);
  bool flush = false;
  const std::u16string_view text = batch_.text;
  for (const LogLine& line : batch_.lines) {
    // Invalid UTF-16 appends nothing: the line is written empty.
    platform::AppendUtf16AsUtf8(text.substr(line.offset, line.length), bytes_);
    bytes_.push_back('\n');
    flush = flush || line.flush;
  }
  batch_.lines.clear();
  batch_.text.clear();

  // A short write is continued, so a batch never ends in the middle of a line that the next batch
  // would then run into. A failed write loses this batch only.
  platform::Error error;
  (void)platform::WriteAll(*file_, platform::AsBytes(bytes_), &error);
  if (flush) (void)file_->Flush(&error);
}

LogWriter& ProcessLog() {
  static LogWriter writer(platform::SystemFileSystem(), platform::SystemClock());
  return writer;
}

bool StartLog(std::u16string_view version, const std::filesystem::path& directory,
              std::u16string_view stem) {
  if (directory.empty() || stem.empty()) return false;
  LogWriter& log = ProcessLog();
  if (!log.OpenLogFile(directory, stem)) return false;
  std::u16string first = u"# Start ";
  first += version;
  log.Append(true, first);
  for (const char16_t* line : {u"# Format=1", u"# Time=UnixMs", u"# R,T,L,M,F,S,C",
                               u"# D,T,L,M,F,K,Y,V", u"# --------------------------------"}) {
    log.Append(true, line);
  }
  PurgeDiagnosticFiles(log.file_system(), log.clock(), directory);
  return true;
}

void AppendLogLine(bool flush, std::u16string_view text) { ProcessLog().Append(flush, text); }

void EndLog() {
  LogWriter& log = ProcessLog();
  for (const char16_t* line : {u"#", u"# - Normal End -------------------", u"#"}) {
    log.Append(true, line);
  }
  log.CloseLogFile();
}

std::uint64_t CurrentUnixMs() { return ProcessLog().clock().UnixMs(); }

}  // namespace bootrelay

// The diagnostic log file and its background writer.
//
// One process-wide log. Callers hand finished lines in (from any thread) and never touch the file;
// a writer thread turns everything queued since its last pass into one write, flushed to the disk
// only when a line of the batch asks for it.
//
// File: "<directory>/<stem>_<YYYYMMDD>.trl" (local date at open), UTF-8 without BOM, every line
// ending in one LF. Each run appends a block: six header lines, the records, and on an orderly end
// the three trailer lines.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/file_system.h"

namespace bootrelay {

// Queued lines. The texts of all lines sit one after another in one buffer, so handing a line in
// costs a copy into storage that is reused, not an allocation per line.
struct LogLine {
  std::size_t offset = 0;  // of the line's text in its queue's `text`
  std::size_t length = 0;  // UTF-16 units, without the line feed
  bool flush = false;      // the batch holding this line ends with a flush to the disk
};
struct LogQueue {
  std::u16string text;
  std::vector<LogLine> lines;  // oldest first
};

class LogWriter {
 public:
  LogWriter(platform::FileSystem& file_system, platform::Clock& clock);
  ~LogWriter();  // closes an open log
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  // Opens (or creates) the day's file for appending and starts the writer thread. False, with
  // nothing changed, when the log is already open, the file cannot be opened or the thread cannot
  // start.
  [[nodiscard]] bool OpenLogFile(const std::filesystem::path& directory, std::u16string_view stem);
  // Queues a copy of one line; dropped without notice unless the log is open. Thread-safe.
  void Append(bool flush, std::u16string_view text);
  // Drains every queued line to the file, flushes and closes it. No-op when closed.
  void CloseLogFile();

  [[nodiscard]] bool IsOpen() const { return open_.load(std::memory_order_acquire); }
  // Full path of the open file; empty while closed.
  [[nodiscard]] std::filesystem::path path() const;

  platform::FileSystem& file_system() { return *file_system_; }
  platform::Clock& clock() { return *clock_; }
  // Swaps the services (tests inject fakes). REQUIRES: the log is closed.
  void UseServices(platform::FileSystem& file_system, platform::Clock& clock);

 private:
  void WriterThread();
  void ReserveBatch();
  void WriteBatch();

  platform::FileSystem* file_system_;
  platform::Clock* clock_;

  std::unique_ptr<platform::File> file_;  // used by the writer thread, then by Close
  std::filesystem::path path_;            // guarded by mutex_

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  LogQueue queue_;              // guarded by mutex_
  bool running_ = false;        // guarded by mutex_; lines are accepted only while true
  std::atomic<bool> open_{false};
  std::thread writer_;

  // Writer thread only.
  LogQueue batch_;
  std::string bytes_;
};

// Opens `name` in the log folder `folder` for appending, creating it when absent; null when it
// cannot be had. A link under the name, or a file with another name too, is refused; anything
// else in the way is moved aside (renamed "<name>.aside-<unix_ms>") and the file made anew.
[[nodiscard]] std::unique_ptr<platform::File> OpenDayFile(platform::Directory& folder,
                                                          const std::filesystem::path& name,
                                                          std::uint64_t unix_ms);

// The process-wide log (static lifetime, real file system and clock until UseServices).
LogWriter& ProcessLog();

// Opens the process log in `directory` for `stem`, queues the six header lines (flushed) with
// `version` on the first, then purges old diagnostic files. False when either argument is empty or
// the file cannot be opened.
[[nodiscard]] bool StartLog(std::u16string_view version, const std::filesystem::path& directory,
                            std::u16string_view stem);
// Hands one line to the process log. Callable from any thread, before StartLog and after EndLog too
// (the line is then dropped).
void AppendLogLine(bool flush, std::u16string_view text);
// Queues the trailer and closes the process log.
void EndLog();
// Milliseconds since the Unix epoch (UTC) from the process log's clock.
std::uint64_t CurrentUnixMs();

}  // namespace bootrelay

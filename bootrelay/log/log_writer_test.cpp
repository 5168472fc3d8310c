/*
 * Drives the process-wide log from start to end and checks the resulting file, down to its exact
 * bytes. A test starts the log with a version, folder and base name, appends events or plain
 * lines, ends the log and then reads the day's file back. A finished run is six header lines, its
 * records and three trailer lines, so the first record sits at index 6. The flush tests also put a
 * recording file system under the log to see the order of writes and flushes. Dates and T fields
 * come from the fixture's clock, which tests move by hand.
 */
#include "bootrelay/log/log_writer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "bootrelay/log/log_events.h"
#include "bootrelay/log/log_test_support.h"
#include "platform/testing/faulty_file_system.h"
#include "platform/testing/test_platform.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace bootrelay::test {
namespace {

// The same text in UTF-16 and UTF-8: the first goes into StartLog, the second is compared with the
// bytes read back. Change both together, along with the literal in the byte-exact test.
constexpr char16_t kVersion[] = u"Version  1. 1. 9 [rev:513]";
constexpr char kVersionUtf8[] = "Version  1. 1. 9 [rev:513]";

using LogFileTest = ProcessLogTest;

TEST_F(LogFileTest, WritesHeaderRecordsAndTrailerByteExact) {
  ASSERT_TRUE(StartLog(kVersion, directory_, u"Bootrelay"));
  LogEvent(kLevelError, EventSource{6, 2}, 5, 0);
  // Moves the clock 7 ms, so the first record carries ...770000 and the next two share ...770007.
  clock_.Advance(7);
  LogEvent(kLevelInfo, kUpdateSequenceEvents, 2, -1);
  LogData(kLevelError, kPurgeDiagnosticFilesEvents, 2, u'E', true, u"QUJD");
  AppendLogLine(false, u"\u30ed\u30b0");  // non-ASCII text becomes UTF-8
  EndLog();

  // 14:59:30 UTC is 23:59:30 in Tokyo: the local date names the file, UTC fills the T field.
  const std::string expected =
      "# Start Version  1. 1. 9 [rev:513]\n"
      "# Format=1\n"
      "# Time=UnixMs\n"
      "# R,T,L,M,F,S,C\n"
      "# D,T,L,M,F,K,Y,V\n"
      "# --------------------------------\n"
      "R,1797346770000,4,6,2,5,0\n"
      "R,1797346770007,2,62,1,2,-1\n"
      "D,1797346770007,4,35,17,2,E,QUJD\n"
      "\xE3\x83\xAD\xE3\x82\xB0\n"
      "#\n"
      "# - Normal End -------------------\n"
      "#\n";
  EXPECT_EQ(ReadFile(LogPath("20261215")), expected);
}

TEST_F(LogFileTest, UnpairedSurrogateBecomesAnEmptyLineBetweenIntactNeighbours) {
  ASSERT_TRUE(StartLog(kVersion, directory_, u"Bootrelay"));
  AppendLogLine(false, u"before");
  AppendLogLine(false, std::u16string{u'x', char16_t(0xD800), u'y'});
  AppendLogLine(false, u"after");
  EndLog();

  const std::string bytes = ReadFile(LogPath("20261215"));
  EXPECT_EQ(bytes.find('\r'), std::string::npos);
  // Searching backwards from position 0 can match only at the very start, which makes this a
  // prefix test.
  EXPECT_NE(bytes.rfind("\xEF\xBB\xBF", 0), 0u) << "no byte-order mark";
  const std::vector<std::string> lines = SplitLines(bytes);
  // Six header lines, three records and three trailer lines. The line that could not be converted
  // keeps its place at index 7, so its neighbours do not shift.
  ASSERT_EQ(lines.size(), 6u + 3u + 3u);
  EXPECT_EQ(lines[6], "before");
  EXPECT_EQ(lines[7], "");
  EXPECT_EQ(lines[8], "after");
}

TEST_F(LogFileTest, LinesOutsideAnOpenLogAreDroppedAndRunsOfOneDayAppendBlocks) {
  AppendLogLine(true, u"before the first open");
  ASSERT_TRUE(StartLog(kVersion, directory_, u"Bootrelay"));
  AppendLogLine(false, u"first run");
  EndLog();
  AppendLogLine(true, u"between the runs");
  // One second later it is still the 15th in Tokyo (23:59:31), so the second run gets the same
  // file name and must append.
  clock_.Advance(1'000);
  ASSERT_TRUE(StartLog(kVersion, directory_, u"Bootrelay"));
  AppendLogLine(false, u"second run");
  EndLog();
  AppendLogLine(true, u"after the last close");

  // Two whole blocks of header, record and trailer, 20 lines in all. Comparing the complete list
  // also shows that the three lines appended while the log was closed left no trace.
  std::vector<std::string> expected;
  for (const char* record : {"first run", "second run"}) {
    for (const std::string& line : HeaderLines(kVersionUtf8)) expected.push_back(line);
    expected.push_back(record);
    for (const std::string& line : TrailerLines()) expected.push_back(line);
  }
  EXPECT_EQ(SplitLines(ReadFile(LogPath("20261215"))), expected);
}

TEST_F(LogFileTest, RunAcrossLocalMidnightKeepsTheFirstDaysFileAndOtherDaysGetTheirOwn) {
  ASSERT_TRUE(StartLog(kVersion, directory_, u"Bootrelay"));
  clock_.Advance(60'000);  // 00:00:30 on the 16th in Tokyo
  LogEvent(kLevelInfo, kUpdateSequenceEvents, 1);
  EndLog();
  EXPECT_FALSE(std::filesystem::exists(LogPath("20261216")));
  const std::vector<std::string> first_day = SplitLines(ReadFile(LogPath("20261215")));
  // Six header lines, the one event and three trailer lines. The event's T field is already past
  // local midnight, yet it stays in the file chosen at the start.
  ASSERT_EQ(first_day.size(), 10u);
  EXPECT_EQ(first_day[6], "R,1797346830000,2,62,1,1,0");

  ASSERT_TRUE(StartLog(kVersion, directory_, u"Bootrelay"));
  EndLog();
  // Header and trailer without a record: 6 + 3 lines.
  EXPECT_EQ(SplitLines(ReadFile(LogPath("20261216"))).size(), 9u);
}

TEST_F(LogFileTest, SecondOpenFailsAndTheFirstLogKeepsWorking) {
  ASSERT_TRUE(StartLog(kVersion, directory_, u"Bootrelay"));
  const std::filesystem::path other = directory_ / "other";
  std::filesystem::create_directories(other);
  // Another folder is used so that a file created by the refused start would show up there.
  EXPECT_FALSE(StartLog(kVersion, other, u"Bootrelay"));
  EXPECT_TRUE(ProcessLog().IsOpen());
  EXPECT_EQ(ProcessLog().path(), LogPath("20261215"));
  AppendLogLine(false, u"still logging");
  EndLog();

  EXPECT_TRUE(std::filesystem::is_empty(other));
  const std::vector<std::string> lines = SplitLines(ReadFile(LogPath("20261215")));
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines[6], "still logging");
}

TEST_F(LogFileTest, StartFailsWithoutArgumentsOrWithoutAFolderAndLeavesTheLogClosed) {
  // Three separate causes: an empty folder path, an empty base name and a folder that does not
  // exist. The final check on directory_ also shows that the missing folder was not created.
  EXPECT_FALSE(StartLog(kVersion, {}, u"Bootrelay"));
  EXPECT_FALSE(StartLog(kVersion, directory_, u""));
  EXPECT_FALSE(StartLog(kVersion, directory_ / "missing", u"Bootrelay"));
  EXPECT_FALSE(ProcessLog().IsOpen());
  EXPECT_TRUE(ProcessLog().path().empty());
  EXPECT_TRUE(std::filesystem::is_empty(directory_));
}

TEST_F(LogFileTest, ALinkPlantedUnderTodaysNameFailsTheStartAndNothingIsWrittenThrough) {
  // Ordinary users can write the log folder; the elevated writer never appends through a link.
  const std::filesystem::path victim = directory_ / "victim";
  platform::testing::WriteFile(victim, "victim\n");
  // A hard link is the victim itself under a second name (Wine makes these too).
  std::error_code linked;
  std::filesystem::create_hard_link(victim, LogPath("20261215"), linked);
  ASSERT_FALSE(linked) << linked.message();
  EXPECT_FALSE(StartLog(kVersion, directory_, u"Bootrelay"));
  EXPECT_FALSE(ProcessLog().IsOpen());
  AppendLogLine(true, u"dropped");
  EXPECT_EQ(ReadFile(victim), "victim\n");
  // The first target exists and could be appended to. The second does not, and an open that
  // follows the link could create it, which the last check of the test looks for.
  for (const std::filesystem::path& target : {victim, directory_ / "absent"}) {
    SCOPED_TRACE(target.filename().string());
    // Removes just the name: first the hard link, then the link of the previous round. The victim
    // file itself stays.
    std::filesystem::remove(LogPath("20261215"));
    if (!platform::testing::MakeLink(target, LogPath("20261215"))) {
      // GTEST_SKIP returns from the test, so where links cannot be made only the hard link part
      // above has run.
      GTEST_SKIP() << platform::testing::kNoLinksHere;
    }
    EXPECT_FALSE(StartLog(kVersion, directory_, u"Bootrelay"));
    EXPECT_FALSE(ProcessLog().IsOpen());
    AppendLogLine(true, u"dropped");
  }
  EXPECT_EQ(ReadFile(victim), "victim\n");
  EXPECT_FALSE(std::filesystem::exists(directory_ / "absent"));
}

// Anything but a link planted under today's name (a folder with entries, a FIFO) is moved aside
// whole, and the log starts in a file of its own.
TEST_F(LogFileTest, AnythingElsePlantedUnderTodaysNameIsMovedAsideAndTheLogStarts) {
  struct Plant {
    const char* what;
    std::function<void(const std::filesystem::path&)> make;
  };
  std::vector<Plant> plants = {{"a folder", [](const std::filesystem::path& at) {
                                  std::filesystem::create_directory(at);
                                  platform::testing::WriteFile(at / "inside", "planted");
                                }}};
#ifndef _WIN32
  plants.push_back({"a FIFO", [](const std::filesystem::path& at) {
                      ASSERT_EQ(::mkfifo(at.c_str(), 0666), 0);
                    }});
#endif
  for (const Plant& plant : plants) {
    SCOPED_TRACE(plant.what);
    // Each plant gets an empty folder, because the count of two names below must not include
    // leftovers of the previous round.
    std::filesystem::remove_all(directory_);
    std::filesystem::create_directory(directory_);
    plant.make(LogPath("20261215"));
    ASSERT_TRUE(StartLog(kVersion, directory_, u"Bootrelay"));
    EndLog();
    EXPECT_TRUE(std::filesystem::is_regular_file(LogPath("20261215")));
    EXPECT_TRUE(ReadFile(LogPath("20261215")).starts_with("# Start "));
    std::set<std::string> names = platform::testing::FileNamesIn(directory_);
    ASSERT_EQ(names.size(), 2u);
    // With the log's own name taken out, begin() is the entry moved aside. The size check before
    // it guarantees that an element is left to dereference.
    names.erase("Bootrelay_20261215.trl");
    EXPECT_TRUE(names.begin()->starts_with("Bootrelay_20261215.trl.aside-")) << *names.begin();
    // The folder must still hold its entry. A FIFO is not read, since opening one without a writer
    // would block.
    if (std::filesystem::is_directory(directory_ / *names.begin())) {
      EXPECT_EQ(ReadFile(directory_ / *names.begin() / "inside"), "planted");
    }
  }
}

// Records every write and flush that reaches a file (the log is the only one written) and cuts
// writes to `max_write` bytes.
struct RecordingFiles {
  struct Operation {
    bool flush;
    std::string bytes;
  };

  // Both hooks capture this, so the object must stay where it was built; its mutex member already
  // rules out copying and moving.
  RecordingFiles() {
    using platform::testing::FileCall;
    using platform::testing::FileOp;
    files.Before([this](FileCall& call, platform::Error*) {
      if (call.op == FileOp::kWrite) call.size = std::min(call.size, max_write);  // a short write
      return true;
    });
    files.After([this](FileCall& call, bool ok, platform::Error*) {
      // A flush is recorded whether or not it succeeded, a write only when it did.
      if (call.op == FileOp::kFlush) {
        std::lock_guard lock(mutex_);
        operations_.push_back({true, {}});
      }
      if (call.op == FileOp::kWrite && ok) {
        std::lock_guard lock(mutex_);
        operations_.push_back(
            {false,
             std::string(reinterpret_cast<const char*>(call.written.data()), call.written.size())});
      }
      return ok;
    });
  }

  // Returns a copy taken under the lock, so a test can index it while the log goes on writing.
  std::vector<Operation> operations() {
    std::lock_guard lock(mutex_);
    return operations_;
  }

  // Waits until the writer has written `bytes` since the test began (bounded, never a timing
  // check).
  bool WaitForWritten(const std::string& text) {
    // At most 500 rounds of 10 ms, about five seconds. The inner block releases the lock before
    // the sleep, so the hooks can record meanwhile.
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(mutex_);
        std::string all;
        // Pieces are joined before the search because a text may be spread over several writes.
        // The history is not cleared, so a text that was written earlier matches at once; wait for
        // one that is new.
        for (const Operation& op : operations_) all += op.bytes;
        if (all.find(text) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Waits until the writer has written `text` and then flushed (bounded): a batch's flush is
  // recorded just after its write, so a check between the two would race the writer.
  bool WaitForFlushedAfter(const std::string& text) {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(mutex_);
        std::string all;
        bool written = false;
        for (const Operation& op : operations_) {
          // Tested before the current operation is added, so a flush counts only if the text was
          // complete before it. For write "a", flush, write "text", flush, it is the fourth
          // operation that returns true.
          if (written && op.flush) return true;
          all += op.bytes;
          written = written || all.find(text) != std::string::npos;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  std::size_t max_write = SIZE_MAX;  // set before the log starts
  platform::testing::FaultyFileSystem files;

 private:
  // Guards operations_ only. The write hook reads max_write without it, which is why that value
  // must be set before the log starts.
  std::mutex mutex_;
  std::vector<Operation> operations_;
};

class LogWriterFlushTest : public ProcessLogTest {
 protected:
  platform::FileSystem& file_system() override { return recording_.files; }
  RecordingFiles recording_;
};

TEST_F(LogWriterFlushTest, FlushesExactlyTheBatchesThatHoldAFlushLine) {
  ASSERT_TRUE(StartLog(kVersion, directory_, u"Bootrelay"));
  ASSERT_TRUE(recording_.WaitForWritten("# ----"));
  EXPECT_TRUE(recording_.WaitForFlushedAfter("# ----")) << "the header asks for a flush";
  std::vector<RecordingFiles::Operation> ops = recording_.operations();
  ASSERT_FALSE(ops.empty());
  EXPECT_TRUE(ops.back().flush);
  // Later counts are relative to this, so the test does not depend on how many writes the header
  // took.
  const std::size_t after_header = ops.size();

  LogEvent(kLevelInfo, kUpdateSequenceEvents, 1);
  ASSERT_TRUE(recording_.WaitForWritten(",2,62,1,1,0\n"));
  ops = recording_.operations();
  // Exactly one more operation: the event's write, with no flush recorded after it.
  ASSERT_EQ(ops.size(), after_header + 1);
  EXPECT_FALSE(ops.back().flush) << "an information event alone is not flushed";

  LogEvent(kLevelError, kUpdateSequenceEvents, 9, 5);
  ASSERT_TRUE(recording_.WaitForWritten(",4,62,1,9,5\n"));
  // The wait above can return between the write and its flush, so this gives the flush up to about
  // half a second to be recorded.
  for (int i = 0; i < 50 && recording_.operations().size() < after_header + 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ops = recording_.operations();
  ASSERT_EQ(ops.size(), after_header + 3);
  EXPECT_FALSE(ops[after_header + 1].flush);
  EXPECT_TRUE(ops[after_header + 2].flush) << "an error event forces the flush of its batch";

  // Every flush follows a write that carried a line asking for it.
  for (std::size_t i = 0; i < ops.size(); ++i) {
    // Looks at flushes alone: none may come first, and none may directly follow another flush.
    if (!ops[i].flush) continue;
    ASSERT_GT(i, 0u);
    EXPECT_FALSE(ops[i - 1].flush);
  }
}

TEST_F(LogWriterFlushTest, ShortWritesAreContinuedSoNoLineIsCut) {
  // The first header line is 34 characters and a newline, so it needs at least seven writes of
  // five bytes.
  recording_.max_write = 5;
  ASSERT_TRUE(StartLog(kVersion, directory_, u"Bootrelay"));
  LogEvent(kLevelInfo, kUpdateSequenceEvents, 1);
  EndLog();
  const std::vector<std::string> lines = SplitLines(ReadFile(LogPath("20261215")));
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines[0], std::string("# Start ") + kVersionUtf8);
  EXPECT_EQ(lines[6], "R,1797346770000,2,62,1,1,0");
  EXPECT_EQ(lines[9], "#");
}

TEST_F(LogFileTest, LinesFromManyThreadsAllArriveInEachThreadsOrderBeforeTheTrailer) {
  constexpr int kThreads = 4;
  constexpr int kLinesPerThread = 20'000;
  ASSERT_TRUE(StartLog(kVersion, directory_, u"Bootrelay"));
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([t] {
      for (int i = 0; i < kLinesPerThread; ++i) {
        std::string text = "T" + std::to_string(t) + "," + std::to_string(i);
        // Copying char by char into UTF-16 is correct here because the text is plain ASCII.
        AppendLogLine(i % 1000 == 0, std::u16string(text.begin(), text.end()));
      }
    });
  }
  // The producers must finish before EndLog, since lines appended to a closed log are dropped.
  for (std::thread& producer : producers) producer.join();
  EndLog();

  const std::vector<std::string> lines = SplitLines(ReadFile(LogPath("20261215")));
  ASSERT_EQ(lines.size(), 6u + kThreads * kLinesPerThread + 3u);
  // Holds the number expected next from each thread. Threads may interleave freely, but a lost,
  // repeated or swapped line within one thread breaks its count.
  std::vector<int> next(kThreads, 0);
  for (std::size_t i = 6; i < lines.size() - 3; ++i) {
    const std::string& line = lines[i];
    ASSERT_EQ(line[0], 'T') << line;
    // "T2,157" gives thread 2 and, from position 3, the number 157. Both offsets rely on a
    // one-digit thread number, so kThreads must not exceed 10.
    const int thread = line[1] - '0';
    ASSERT_EQ(std::stoi(line.substr(3)), next[thread]) << "thread " << thread << " out of order";
    ++next[thread];
  }
  EXPECT_EQ(next, std::vector<int>(kThreads, kLinesPerThread));
  EXPECT_EQ(lines[lines.size() - 2], "# - Normal End -------------------");
}

}  // namespace
}  // namespace bootrelay::test

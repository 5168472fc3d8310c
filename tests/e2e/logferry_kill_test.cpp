// Kill trials of the real Logferry executable: one to three runs killed at seeded moments while
// they collect, stage, upload (paced by devserver) and delete, each after new logs came, then one
// run against a healthy server. After every kill no log is lost (each is still in TRL, unchanged,
// or inside a package the server accepted) and every package in the queue has a readable
// manifest; the last run ends with exit 0, an empty queue and an empty TRL.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "logferry/stage/pending_manifest.h"
#include "logferry/stage/stage.h"
#include "platform/file_system.h"
#include "platform/testing/temp_folder.h"
#include "tests/e2e/devserver.h"
#include "tests/e2e/kill_trials.h"
#include "tests/e2e/spawn.h"
#include "tests/e2e/throwaway_ca.h"
#include "tests/e2e/upload_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::testing::ReadFile;
using platform::testing::WriteFile;

constexpr std::string_view kSending = "ログを送信しています: ";
constexpr std::string_view kCollecting = "ログを収集しています。";
// About 1 s for the package of a trial's logs.
constexpr std::size_t kPaceBytesPerSecond = 1024 * 1024;

// Adds the logs the product wrote before one run to `logs` (relative path to bytes): 30 to 90
// files of 1 to 192 KiB, a third of them in sub-folders, every line different and marked with
// `tag`. Returns their names.
std::vector<std::string> AddLogs(std::mt19937_64& random, const std::string& tag,
                                 std::map<std::string, std::string>& logs) {
  std::vector<std::string> names;
  const std::size_t count = 30 + random() % 61;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string folder = i % 3 == 0 ? "sub" + std::to_string(i % 2) + "/" : "";
    const std::string name = folder + "log" + tag + "_" + std::to_string(i) + ".log";
    const std::size_t size = 1024 + random() % (191 * 1024);
    std::string text;
    for (std::uint64_t line = 0; text.size() < size; ++line) {
      text += tag + " " + name + " line " + std::to_string(line) + " value " +
              std::to_string(random() % 1000000007) + "\n";
    }
    text.resize(size);
    logs[name] = std::move(text);
    names.push_back(name);
  }
  return names;
}

class LogferryKillTrials : public e2e::TestWithThrowawayCa {
 protected:
  void SetUp() override {
    root_ = e2e::MakeTempFolder(fs::temp_directory_path(), "logferry-kill");
    ASSERT_FALSE(root_.empty());
    program_ = root_ / "program";
    trl_ = program_ / "TRL";
    queue_ = program_ / "TEMP" / "LogUpload";
    uploads_ = root_ / "uploads";
  }

  void TearDown() override {
    EXPECT_TRUE(e2e::StopDevserver(&server_));
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // Writes the named logs into TRL.
  void PutLogs(const std::vector<std::string>& names,
               const std::map<std::string, std::string>& logs) {
    for (const std::string& name : names) {
      fs::create_directories((trl_ / name).parent_path());
      WriteFile(trl_ / name, logs.at(name));
    }
  }

  // A fresh program folder with an empty TRL, and a fresh server with no upload yet.
  void FreshTrial() {
    ASSERT_TRUE(e2e::StopDevserver(&server_));
    std::error_code ignored;
    fs::remove_all(program_, ignored);
    fs::remove_all(uploads_, ignored);
    fs::create_directories(trl_);
    fs::copy_file(LOGFERRY_BINARY, program_ / "Logferry");
    Pace(false);
    const int port = e2e::StartDevserver(
        {"--cert", (*ca_dir_ / "server.pem").string(), "--key", (*ca_dir_ / "server.key").string(),
         "--upload-dir", uploads_.string(), "--fault-file", (root_ / "faults.txt").string()},
        root_ / "server.out", root_ / "server.log", &server_);
    ASSERT_NE(port, 0) << "devserver did not start";
    WriteFile(program_ / "Logferry.settings",
              "server_host = 127.0.0.1\nserver_port = " + std::to_string(port) +
                  "\nextra_ca_file = " + (*ca_dir_ / "ca.pem").string() + "\n");
  }

  // devserver reads its fault file before every request: every body paced, or no fault.
  void Pace(bool on) {
    WriteFile(root_ / "faults.txt", on ? "rate=" + std::to_string(kPaceBytesPerSecond) + "\n" : "");
  }

  pid_t StartLogferry() {
    return e2e::Spawn({(program_ / "Logferry").string()}, root_ / "logferry.out",
                      root_ / "logferry.err");
  }

  std::vector<std::string> ShownLines() const {
    std::vector<std::string> lines;
    std::istringstream out(ReadFile(root_ / "logferry.out"));
    for (std::string line; std::getline(out, line);) lines.push_back(line);
    return lines;
  }

  // How often the server accepted each GUID so far.
  std::map<std::string, int> Accepted() const {
    std::map<std::string, int> accepted;
    std::istringstream lines(ReadFile(uploads_ / "uploads.jsonl"));
    for (std::string line; std::getline(lines, line);) {
      const auto at = line.find("\"guid\":\"");
      if (at != std::string::npos) ++accepted[line.substr(at + 8, 36)];
    }
    return accepted;
  }

  // Where a kill landed, read from the last text the run showed and what the server accepted:
  // before any text (start, re-sending check, collection), while staging (the count of collected
  // logs shown), while a package is sent, or after the server accepted it while its logs,
  // package and manifest are removed.
  std::string PhaseAfterKill(const std::map<std::string, int>& accepted_before) const {
    const std::vector<std::string> lines = ShownLines();
    if (lines.empty()) return "start and collection";
    const std::string& last = lines.back();
    if (last.starts_with(kCollecting)) return "collection and staging";
    if (!last.starts_with(kSending)) return "final text";
    const std::string name = last.substr(kSending.size());
    const std::string guid = name.substr(15, 36);
    const auto before = accepted_before.find(guid);
    const int earlier = before == accepted_before.end() ? 0 : before->second;
    if (Accepted()[guid] == earlier) return "upload";
    std::error_code error;
    if (fs::exists(queue_ / name, error) || fs::exists(queue_ / (name + ".manifest"), error)) {
      return "deletion and removal";
    }
    return "collection and staging";
  }

  // The names of the regular files in the queue.
  std::set<std::string> QueuedFiles() const {
    std::set<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(queue_, error)) {
      if (entry.is_regular_file(error)) names.insert(entry.path().filename().string());
    }
    return names;
  }

  // Nothing lost: each log is in TRL with its bytes, or (deleted) inside an accepted package that
  // verifies. The queue is not blocked: every package in it has a manifest that reads.
  void ExpectNothingLostAndQueueOpen(const std::map<std::string, std::string>& logs) {
    std::map<std::string, const std::string*> delivered;
    const std::vector<e2e::Upload> uploads = e2e::ReadUploads(uploads_);
    for (const e2e::Upload& upload : uploads) {
      EXPECT_TRUE(upload.verified) << upload.guid;
      for (const auto& [path, bytes] : upload.entries) delivered[path] = &bytes;
    }
    for (const auto& [name, bytes] : logs) {
      std::error_code error;
      if (fs::exists(trl_ / name, error)) {
        EXPECT_TRUE(ReadFile(trl_ / name) == bytes) << name << " changed in TRL";
        continue;
      }
      const auto found = delivered.find("Common/TRL/" + name);
      EXPECT_TRUE(found != delivered.end() && *found->second == bytes)
          << name << " is gone from TRL and not in an accepted package";
    }
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(queue_, error)) {
      if (entry.path().extension() != ".tvlog" || !entry.is_regular_file()) continue;
      std::u16string legacy_id;
      EXPECT_TRUE(logferry::read_manifest_id(platform::SystemFileSystem(),
                                             logferry::manifest_path_of(entry.path()), &legacy_id))
          << entry.path().filename() << " has no readable manifest";
    }
  }

  fs::path root_;
  fs::path program_;
  fs::path trl_;
  fs::path queue_;
  fs::path uploads_;
  pid_t server_ = -1;
};

// Each killed run is killed at one of these moments, drawn with the given odds:
// - 2 in 5: evenly over a whole paced run;
// - 1 in 5: in its first stretch (up to one and a half times as long as a run takes to show the
//   count of collected logs), where it clears leftovers, re-sends and collects;
// - 1 in 5: 0 to 200 ms after a new file (a package or a manifest) appeared in the queue, where
//   staging writes, verifies, describes and moves its package;
// - 1 in 5: 0 to 4 ms after the server accepted a package, while the run deletes its logs and
//   removes the package.
TEST_F(LogferryKillTrials, NothingIsLostAndTheNextRunEmptiesTheQueue) {
  const char* const kMoments[] = {"after an acceptance", "in the first stretch",
                                  "after a new file in the queue", "any time", "any time"};
  // One run uninterrupted gives the length of a paced run and of its first stretch.
  std::mt19937_64 calibration_random(0);
  std::map<std::string, std::string> calibration_logs;
  FreshTrial();
  PutLogs(AddLogs(calibration_random, "0", calibration_logs), calibration_logs);
  Pace(true);
  const auto start = std::chrono::steady_clock::now();
  const auto since_start = [&start] {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                 start);
  };
  const pid_t calibration = StartLogferry();
  ASSERT_GT(calibration, 0);
  std::chrono::microseconds first_stretch{0};
  const e2e::KillOutcome calibrated = e2e::KillAt(calibration, [&](const auto& exited) {
    while (!exited()) {
      if (first_stretch.count() == 0 && !ShownLines().empty()) first_stretch = since_start();
      std::this_thread::sleep_for(1ms);
    }
  });
  const std::chrono::microseconds run_length = since_start();
  ASSERT_EQ(calibrated.exit_code, 0) << ReadFile(root_ / "logferry.err");
  ExpectNothingLostAndQueueOpen(calibration_logs);
  std::cout << "a paced Logferry run takes " << run_length.count() / 1000 << " ms, "
            << first_stretch.count() / 1000 << " ms to show the count of collected logs"
            << std::endl;

  e2e::KillTrials trials("Logferry");
  // CI's seeds kill at each kind of moment and in each phase.
  trials.Run(e2e::KillSeeds({1, 6, 12}), [&](std::uint64_t seed, std::mt19937_64& random,
                                             std::vector<std::string>& phases) {
    std::map<std::string, std::string> logs;
    FreshTrial();
    const int killed_runs = 1 + static_cast<int>(random() % 3);
    for (int run = 1; run <= killed_runs; ++run) {
      SCOPED_TRACE("killed run " + std::to_string(run));
      // The product goes on writing logs between the runs.
      PutLogs(AddLogs(random, std::to_string(seed) + "_" + std::to_string(run), logs), logs);
      Pace(true);
      const std::map<std::string, int> accepted_before = Accepted();
      const std::set<std::string> queued_before = QueuedFiles();
      const std::uint64_t mode = random() % std::size(kMoments);
      const double fraction = std::uniform_real_distribution<double>(0, 1)(random);
      const pid_t pid = StartLogferry();
      ASSERT_GT(pid, 0);
      const e2e::KillOutcome outcome = e2e::KillAt(pid, [&](const std::function<bool()>& exited) {
        const auto after = [&](const std::function<bool()>& event, double stretch) {
          while (!exited() && !event()) std::this_thread::sleep_for(200us);
          e2e::WaitUnlessEnded(std::chrono::microseconds(static_cast<long>(fraction * stretch)),
                               exited);
        };
        const auto now = [] { return true; };
        switch (mode) {
          case 0:
            return after([&] { return Accepted() != accepted_before; }, 4000);
          case 1:
            return after(now, static_cast<double>(first_stretch.count() * 3 / 2));
          case 2:
            return after(
                [&] {
                  const std::set<std::string> queued = QueuedFiles();
                  return !std::includes(queued_before.begin(), queued_before.end(), queued.begin(),
                                        queued.end());
                },
                200000);
          default:
            return after(now, static_cast<double>(run_length.count()));
        }
      });
      ASSERT_FALSE(outcome.overran) << "Logferry did not end";
      phases.push_back(outcome.killed ? PhaseAfterKill(accepted_before) : "run ended first");
      std::cout << "seed " << seed << " run " << run << ": " << kMoments[mode] << ", "
                << phases.back() << std::endl;
      ExpectNothingLostAndQueueOpen(logs);
    }

    Pace(false);
    const pid_t pid = StartLogferry();
    ASSERT_GT(pid, 0);
    EXPECT_EQ(e2e::WaitFor(pid, 120s), 0) << ReadFile(root_ / "logferry.err");
    ExpectNothingLostAndQueueOpen(logs);
    EXPECT_TRUE(fs::is_empty(queue_)) << "leftovers in the queue";
    for (const auto& entry : fs::recursive_directory_iterator(trl_)) {
      EXPECT_FALSE(entry.is_regular_file()) << entry.path() << " was not delivered";
    }
  });
}

}  // namespace

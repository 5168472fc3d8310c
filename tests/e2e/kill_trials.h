// Kill trials: a real program is killed (SIGKILL) at a seeded moment of its run, what it left is
// checked, and the next run must put everything right. Each trial is one seed, so a failing one
// can be replayed alone.
//
// The seeds a test program tries:
//   TV_KILL_SEED=N     the one trial N (replays a failure);
//   TV_KILL_TRIALS=N   the trials 1 to N (the full runs, scripts/kill-trials.sh);
//   neither            the few seeds the test names, as CI runs them.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

inline std::vector<std::uint64_t> KillSeeds(const std::vector<std::uint64_t>& ci_seeds) {
  if (const char* one = std::getenv("TV_KILL_SEED"); one != nullptr && *one != '\0') {
    return {std::stoull(one)};
  }
  if (const char* count = std::getenv("TV_KILL_TRIALS"); count != nullptr && *count != '\0') {
    std::vector<std::uint64_t> seeds;
    for (std::uint64_t seed = 1; seed <= std::stoull(count); ++seed) seeds.push_back(seed);
    return seeds;
  }
  return ci_seeds;
}

// How a program run ended under a kill.
struct KillOutcome {
  bool killed = false;   // the SIGKILL ended it
  int exit_code = -1;    // as WaitFor gives it; 137 when killed
  bool overran = false;  // the moment had not come within the limit: the process was killed then
};

// Sends SIGKILL to `pid` once `moment` returns, unless the process ended first, and reaps it.
// `moment` polls the function it is given, which turns true when the process has ended or
// `limit` has passed since the start: the kill is then sent at once, so a hung program cannot
// hold the trial.
inline KillOutcome KillAt(pid_t pid,
                          const std::function<void(const std::function<bool()>&)>& moment,
                          std::chrono::seconds limit = std::chrono::seconds(120)) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  KillOutcome outcome;
  int status = 0;
  bool reaped = false;
  const auto reap = [&] {
    if (!reaped && waitpid(pid, &status, WNOHANG) == pid) reaped = true;
    return reaped;
  };
  moment([&] { return reap() || std::chrono::steady_clock::now() > give_up; });
  if (!reap()) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    outcome.killed = true;
    outcome.overran = std::chrono::steady_clock::now() > give_up;
  }
  outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return outcome;
}

// Waits `delay` from now, or less when the process ends first.
inline void WaitUnlessEnded(std::chrono::microseconds delay, const std::function<bool()>& exited) {
  const auto due = std::chrono::steady_clock::now() + delay;
  while (std::chrono::steady_clock::now() < due && !exited()) {
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        std::chrono::milliseconds(1), due - std::chrono::steady_clock::now()));
  }
}

// The failed parts of the running test so far.
inline int FailuresSoFar() {
  const ::testing::TestResult* result =
      ::testing::UnitTest::GetInstance()->current_test_info()->result();
  int failures = 0;
  for (int i = 0; i < result->total_part_count(); ++i) {
    failures += result->GetTestPartResult(i).failed() ? 1 : 0;
  }
  return failures;
}

// Runs `trial` once per seed (each under a trace that names its replay), counts where the kills
// landed, and prints one figures line:
//   kill trials: PROGRAM: T trials, F failed, S s; kills: PHASE N, ...; failed seeds: ...
// `trial` gets the seed and its random generator, and adds the phase of each of its kills to
// `phases`.
class KillTrials {
 public:
  explicit KillTrials(std::string program) : program_(std::move(program)) {}

  void Run(const std::vector<std::uint64_t>& seeds,
           const std::function<void(std::uint64_t, std::mt19937_64&, std::vector<std::string>&)>&
               trial) {
    const auto start = std::chrono::steady_clock::now();
    for (const std::uint64_t seed : seeds) {
      SCOPED_TRACE("kill trial " + program_ + " seed " + std::to_string(seed) +
                   " (replay: TV_KILL_SEED=" + std::to_string(seed) + ")");
      const int failures_before = FailuresSoFar();
      std::mt19937_64 random(seed);
      std::vector<std::string> phases;
      trial(seed, random, phases);
      for (const std::string& phase : phases) ++kills_[phase];
      ++trials_;
      if (FailuresSoFar() != failures_before) {
        failed_seeds_.push_back(seed);
        std::cout << "kill trial " << program_ << " seed " << seed
                  << " FAILED; replay with TV_KILL_SEED=" << seed << std::endl;
      }
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::ostringstream line;
    line << "kill trials: " << program_ << ": " << trials_ << " trials, " << failed_seeds_.size()
         << " failed, " << static_cast<long>(seconds + 0.5) << " s; kills:";
    const char* separator = " ";
    for (const auto& [phase, count] : kills_) {
      line << separator << phase << " " << count;
      separator = ", ";
    }
    if (!failed_seeds_.empty()) {
      line << "; failed seeds:";
      for (const std::uint64_t seed : failed_seeds_) line << " " << seed;
    }
    std::cout << line.str() << std::endl;
  }

 private:
  std::string program_;
  int trials_ = 0;
  std::map<std::string, int> kills_;
  std::vector<std::uint64_t> failed_seeds_;
};

}  // namespace e2e

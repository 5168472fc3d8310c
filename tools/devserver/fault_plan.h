// The faults devserver injects: their syntax (see the usage text), which request each applies to,
// and the faults of a fault file, read again before every request.
#pragma once

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace devserver {

// Fault::reset_after for a reset before any answer.
inline constexpr std::size_t kResetBeforeAnswer = static_cast<std::size_t>(-1);

struct Fault {
  std::string spec;
  std::optional<std::string> path_suffix;
  std::optional<unsigned long> request_number;
  std::optional<unsigned long> times;
  unsigned long used = 0;
  std::optional<int> status;
  std::optional<std::size_t> truncate;
  std::optional<std::size_t> extra;
  std::optional<std::size_t> length;
  bool no_length = false;
  std::optional<unsigned long> delay_ms;
  std::optional<std::filesystem::path> delay_until;  // ends the delay early once it exists
  std::optional<std::size_t> reset_after;            // body bytes before the reset
  std::optional<std::size_t> stall_after;            // body bytes before the server falls silent
  std::optional<int> redirect;                       // the redirect status to answer
  std::optional<std::size_t> rate;                   // body bytes per second
};

// A decimal number of at most 12 digits.
bool ParseNumber(const std::string& text, unsigned long* value);

// The fault of one SPEC ("path=updFiles.dat,status=503"); nullopt with `*reason` for a bad one.
std::optional<Fault> ParseFault(const std::string& spec, std::string* reason);

// The faults given on the command line and those of the fault file. Thread-safe.
class FaultPlan {
 public:
  FaultPlan(std::vector<Fault> faults, std::optional<std::filesystem::path> fault_file)
      : faults_(std::move(faults)), fault_file_(std::move(fault_file)) {}

  // The first fault whose selector matches the `number`-th request, for `path`; it counts as
  // used. The fault file is read again first (a file that did not change keeps its counts).
  std::optional<Fault> For(unsigned long number, const std::string& path);

 private:
  void ReloadFaultFile();  // REQUIRES: mutex_ held

  std::mutex mutex_;
  std::vector<Fault> faults_;
  std::optional<std::filesystem::path> fault_file_;
  std::string fault_file_text_;
};

// Waits the fault's delay, or until its file appears, whichever comes first.
void Delay(const Fault& fault);

}  // namespace devserver

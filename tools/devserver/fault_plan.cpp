/*
 * Turns fault specs into Fault records and picks, per request, the one that applies. A spec is
 * read item by item into a Fault, and one bad item rejects the whole spec. The plan keeps
 * command-line and fault-file faults in one list under a mutex; a lookup first refreshes the
 * file's part, then scans from the front. The use counts live in that list, and callers get a
 * copy.
 */
#include "tools/devserver/fault_plan.h"

#include <chrono>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <thread>

namespace devserver {

bool ParseNumber(const std::string& text, unsigned long* value) {
  // Digits only, so a sign, a blank or a hex prefix is refused. Twelve digits stay far below the
  // 64-bit limit, so stoul cannot throw there.
  if (text.empty() || text.size() > 12 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  *value = std::stoul(text);
  return true;
}

std::optional<Fault> ParseFault(const std::string& spec, std::string* reason) {
  Fault fault;
  fault.spec = spec;
  std::stringstream parts(spec);
  std::string part;
  while (std::getline(parts, part, ',')) {
    // Only the first '=' splits: "path=a=b" gives the value "a=b". A comma always ends an item, so
    // a path cannot contain one.
    const std::size_t equals = part.find('=');
    const std::string key = part.substr(0, equals);
    const std::string value = equals == std::string::npos ? "" : part.substr(equals + 1);
    unsigned long number = 0;
    const bool has_number = ParseNumber(value, &number);
    if (key == "path" && !value.empty()) {
      fault.path_suffix = value;
    } else if (key == "req" && has_number && number > 0) {
      fault.request_number = number;
    } else if (key == "times" && has_number) {
      fault.times = number;
    } else if (key == "status" && has_number && number >= 100 && number <= 999) {
      fault.status = static_cast<int>(number);
    } else if (key == "truncate" && has_number) {
      fault.truncate = number;
    } else if (key == "extra" && has_number) {
      fault.extra = number;
    } else if (key == "length" && has_number) {
      fault.length = number;
    } else if (key == "no-length" && equals == std::string::npos) {
      fault.no_length = true;
    } else if (key == "delay" && has_number) {
      fault.delay_ms = number;
    } else if (key == "until" && !value.empty()) {
      fault.delay_until = value;
    } else if (key == "rate" && has_number && number > 0) {
      fault.rate = number;
    } else if (key == "reset" && equals == std::string::npos) {
      // Larger than any number ParseNumber accepts with a 64-bit size_t, so a bare "reset" stays
      // distinct from "reset=0".
      fault.reset_after = kResetBeforeAnswer;
    } else if (key == "reset" && has_number) {
      fault.reset_after = number;
    } else if (key == "stall" && has_number) {
      fault.stall_after = number;
    } else if (key == "redirect" && has_number &&
               (number == 301 || number == 302 || number == 303 || number == 307 ||
                number == 308)) {
      fault.redirect = static_cast<int>(number);
    } else {
      *reason = "bad fault item \"" + part + "\" in \"" + spec + "\"";
      return std::nullopt;
    }
  }
  return fault;
}

std::optional<Fault> FaultPlan::For(unsigned long number, const std::string& path) {
  std::lock_guard lock(mutex_);
  ReloadFaultFile();
  for (Fault& fault : faults_) {
    if (fault.request_number && *fault.request_number != number) continue;
    if (fault.path_suffix && !path.ends_with(*fault.path_suffix)) continue;
    // A spent fault is passed over, not a barrier: after "times=1,status=503" has fired, a later
    // matching fault gets its turn. With times=0 it never fires.
    if (fault.times && fault.used >= *fault.times) continue;
    ++fault.used;
    return fault;
  }
  return std::nullopt;
}

void FaultPlan::ReloadFaultFile() {
  if (!fault_file_) return;
  // A file that cannot be opened reads as empty text, which drops the faults loaded from it
  // earlier.
  std::ifstream in(*fault_file_);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (text == fault_file_text_) return;  // unchanged: keep the counts of "times"
  fault_file_text_ = text;
  std::erase_if(faults_, [](const Fault& f) { return f.spec.starts_with("file:"); });
  std::stringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (line.empty() || line.front() == '#') continue;
    std::string reason;
    std::optional<Fault> fault = ParseFault(line, &reason);
    if (!fault) {
      std::cerr << "fault file: " << reason << std::endl;
      continue;
    }
    // The prefix marks what the next reload erases. No command-line spec can carry it, since
    // ParseFault knows no key that starts so.
    fault->spec = "file:" + fault->spec;
    faults_.push_back(std::move(*fault));
  }
}

void Delay(const Fault& fault) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(*fault.delay_ms);
  while (std::chrono::steady_clock::now() < end) {
    std::error_code ignored;
    // The error_code overload makes a failed lookup count as "not there yet" instead of throwing.
    if (fault.delay_until && std::filesystem::exists(*fault.delay_until, ignored)) return;
    // Short naps keep the file check frequent; delay=50 sleeps about 20, 20 and 10 ms.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        end - std::chrono::steady_clock::now(), std::chrono::milliseconds(20)));
  }
}

}  // namespace devserver

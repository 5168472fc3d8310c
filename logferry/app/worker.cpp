#include "logferry/app/worker.h"

#include <exception>
#include <string>
#include <system_error>
#include <utility>

#include "logferry/app/status_texts.h"
#include "logferry/reports/environment_reports.h"

namespace logferry {
namespace {

// Creates the upload folder with its parents. Without it nothing can be staged or sent: the
// failure leaves through the worker's handler.
void make_upload_directory(platform::FileSystem& files, const std::filesystem::path& directory) {
  platform::Error error;
  if (platform::MakeDirectories(files, directory, &error)) return;
  throw std::filesystem::filesystem_error(
      error.text.empty() ? std::string("cannot create the upload folder") : error.text, directory,
      std::error_code(static_cast<int>(error.code), report_error_category()));
}

void run_steps(WorkerServices& services, WorkerStatus& status) {
  platform::FileSystem& files = services.upload.files;
  const std::filesystem::path program_directory = locate_program_directory(services.process);
  if (program_directory.empty()) {
    status.show_status(kTextNoProgramDirectory);
    status.finish_worker(false);
    return;
  }
  const std::filesystem::path uploads = upload_directory(program_directory);
  make_upload_directory(files, uploads);
  remove_staging_leftovers(files, uploads);
  if (!send_pending(services.upload, status, program_directory, uploads)) {
    status.finish_worker(false);  // the sending step's own text stays
    return;
  }

  const std::u16string legacy_id = find_legacy_id(files, program_directory);
  CollectedLogs collected = collect_logs(files, program_directory);
  status.show_status(collecting_text(collected.logs.size()));
  const std::filesystem::path log_folder = log_directory(program_directory);
  for (const LogBatch& batch : cut_into_batches(std::move(collected.logs))) {
    if (!stage_batch(services.stage, uploads, log_folder, legacy_id, batch) ||
        !send_pending(services.upload, status, program_directory, uploads)) {
      status.show_status(kTextIncomplete);
      status.finish_worker(false);
      return;
    }
  }

  if (collected.oversize_count != 0) {
    status.show_status(oversize_text(collected.oversize_count));
    status.finish_worker(false);
    return;
  }
  status.show_status(kTextComplete);
  status.finish_worker(true);
}

}  // namespace

std::vector<LogBatch> cut_into_batches(std::vector<CollectedLog> logs) {
  std::vector<LogBatch> batches(1);
  std::uint64_t total = 0;
  for (CollectedLog& log : logs) {
    LogBatch& batch = batches.back();
    // Each file is at most the 60 MiB collection cap, so the sum stays far inside 64 bits.
    if (!batch.empty() && (total + log.size > kBatchSizeLimit || batch.size() >= kBatchLogLimit)) {
      batches.emplace_back();
      total = 0;
    }
    total += log.size;
    batches.back().push_back(std::move(log));
  }
  return batches;
}

void run_worker(WorkerServices& services, WorkerStatus& status) {
  try {
    run_steps(services, status);
  } catch (const std::exception&) {
    status.show_status(kTextError);
    status.finish_worker(false);
  }
}

}  // namespace logferry

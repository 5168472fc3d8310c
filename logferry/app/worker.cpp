/*
 * Drives one run from start to end: waiting packages go out first, then the logs are listed, cut
 * into batches, and staged and sent one batch at a time. run_steps returns right after each of its
 * finish_worker calls, and a false from send_pending or stage_batch ends the run. Exceptions from
 * the steps are turned into a failed finish by run_worker.
 */
#include "logferry/app/worker.h"

#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "logferry/app/status_texts.h"
#include "platform/text.h"

namespace logferry {
namespace {

void run_steps(WorkerServices& services, WorkerStatus& status) {
  platform::FileSystem& files = services.upload.files;
  const std::filesystem::path program_directory = locate_program_directory(services.process);
  if (program_directory.empty()) {
    status.show_status(kTextNoProgramDirectory);
    status.finish_worker(false);
    return;
  }
  const std::filesystem::path uploads = upload_directory(program_directory);
  // Held open for the whole run: nothing in the upload folder is reached through a link.
  const std::unique_ptr<platform::Directory> upload_folder =
      open_upload_directory(files, program_directory);
  remove_staging_leftovers(*upload_folder, uploads);
  // A leftover that cannot be sent stops the run before collect_logs, so no new package is staged
  // behind it.
  if (!send_pending(services.upload, status, program_directory, *upload_folder, uploads)) {
    status.finish_worker(false);  // the sending step's own text stays
    return;
  }

  const std::u16string legacy_id = find_legacy_id(files, program_directory);
  CollectedLogs collected = collect_logs(files, program_directory);
  status.show_status(collecting_text(collected.logs.size()));
  const std::filesystem::path log_folder = log_directory(program_directory);
  std::size_t left_out = 0;
  for (const LogBatch& batch : cut_into_batches(std::move(collected.logs))) {
    std::size_t batch_left_out = 0;
    if (!stage_batch(services.stage, *upload_folder, uploads, log_folder, legacy_id, batch,
                     &batch_left_out)) {
      status.show_status(kTextIncomplete);
      status.show_detail("a package could not be staged in " +
                         platform::PathToDisplayText(uploads) +
                         "; its logs stay in TRL for the next start");
      status.finish_worker(false);
      return;
    }
    if (!send_pending(services.upload, status, program_directory, *upload_folder, uploads)) {
      // Replaces the text the sending step has just shown; for a leftover, above, that text is
      // kept.
      status.show_status(kTextIncomplete);
      status.finish_worker(false);
      return;
    }
    left_out += batch_left_out;
  }

  // Logs the packages could not take stay in TRL and are tried again at the next start.
  if (left_out != 0) {
    status.show_status(kTextIncomplete);
    status.show_detail(std::to_string(left_out) + (left_out == 1 ? " log" : " logs") +
                       " could not be packed (unreadable, changed while read, or a name a "
                       "package cannot hold) and stay in TRL");
    status.finish_worker(false);
    return;
  }
  // Reached only when left_out is 0, so when both counts are nonzero the incomplete text wins and
  // the oversize one is not shown.
  if (collected.oversize_count != 0) {
    status.show_status(oversize_text(collected.oversize_count));
    status.finish_worker(false);
    return;
  }
  status.show_status(kTextComplete);
  status.finish_worker(true);
}

}  // namespace

// One pass that keeps the order and never reopens a closed batch. With 30, 30 and 10 MiB, the
// second file would make 60, above 48, so it opens a new batch; the third makes 40 there and
// stays.
std::vector<LogBatch> cut_into_batches(std::vector<CollectedLog> logs) {
  std::vector<LogBatch> batches(1);
  std::uint64_t total = 0;
  // Each package lists its reports too, so every batch's manifest count starts from their bound
  // and not from 0.
  const std::size_t manifest_base = reports_manifest_size_bound();
  std::size_t manifest = manifest_base;
  for (CollectedLog& log : logs) {
    LogBatch& batch = batches.back();
    const std::size_t log_manifest = log_manifest_size_bound(log);
    // Each file is at most the 60 MiB collection cap, so the sum stays far inside 64 bits.
    if (!batch.empty() && (total + log.size > kBatchSizeLimit || batch.size() >= kBatchLogLimit ||
                           manifest + log_manifest > kMaxManifestLength)) {
      batches.emplace_back();
      total = 0;
      manifest = manifest_base;
    }
    total += log.size;
    manifest += log_manifest;
    // Growing the vector can invalidate `batch`, so the last batch is looked up again. The log's
    // size and manifest bound are read before it is moved from.
    batches.back().push_back(std::move(log));
  }
  return batches;
}

void run_worker(WorkerServices& services, WorkerStatus& status) {
  try {
    run_steps(services, status);
  } catch (const std::exception& e) {
    status.show_status(kTextError);
    status.show_detail(e.what());
    // Has no effect if the steps had already finished the run before the throw, since the busy
    // flag is then clear.
    status.finish_worker(false);
  }
}

}  // namespace logferry

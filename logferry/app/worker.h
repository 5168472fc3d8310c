// The worker: sends what earlier runs left, collects the log files, packs them in batches and
// sends each package as soon as it is built, reporting through show_status and finish_worker.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "logferry/app/worker_status.h"
#include "logferry/collect/collect.h"
#include "logferry/stage/stage.h"
#include "logferry/upload/upload.h"
#include "platform/process.h"

namespace logferry {

// A batch is closed before a log file would take its total past this many bytes (48 MiB).
inline constexpr std::uint64_t kBatchSizeLimit = 50331648;
// ... and once it holds this many log files: with the three reports that fills a package's
// 10000 entries, so no batch is too large to pack, however small its files.
inline constexpr std::size_t kBatchLogLimit = 9997;

// What the worker uses; the caller owns the services. Staging and sending use the same file
// system.
struct WorkerServices {
  platform::ProcessServices& process;
  StageServices stage;
  UploadServices upload;
};

// The sorted log list cut into batches, in order: a batch is closed before a file when it is not
// empty and the file would take its total past kBatchSizeLimit, or it already holds
// kBatchLogLimit files, or the file could take the package's own manifest past its 4 MiB (long
// paths). A single file larger than the limit travels alone. Always at least one batch: an
// empty list gives one empty batch (a package of the reports alone).
[[nodiscard]] std::vector<LogBatch> cut_into_batches(std::vector<CollectedLog> logs);

// Runs the whole worker on the calling thread and ends with exactly one finish_worker: true only
// when every package was sent and no log file was left out, for its size or because its package
// could not take it (kTextIncomplete then, after everything else was sent). Every step runs inside
// one handler of the standard library's exception family, which shows kTextError and finishes
// with false.
void run_worker(WorkerServices& services, WorkerStatus& status);

}  // namespace logferry

// Logferry's program entry: the settings, the services and the status window around the worker.
#pragma once

#include <memory>

#include "logferry/app/worker_status.h"
#include "platform/clock.h"
#include "platform/command_line.h"
#include "platform/compression.h"
#include "platform/file_system.h"
#include "platform/guid.h"
#include "platform/http_client.h"
#include "platform/machine_info.h"
#include "platform/network_info.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/security_center.h"
#include "platform/sha256.h"
#include "platform/status_window.h"

namespace logferry {

// The process's services; the caller owns them.
struct ProgramServices {
  platform::FileSystem& files;
  platform::ProcessServices& process;
  platform::HashProvider& hashes;
  platform::CompressionService& compression;
  platform::Clock& clock;
  platform::GuidSource& guids;
  platform::MachineInfo& machine;
  platform::Registry& registry;
  platform::SecurityCenter& security_center;
  platform::NetworkQueries& network;
  // Makes the HTTP client once the settings (the extra CA) are known.
  std::unique_ptr<platform::HttpClient> (*make_http_client)(const platform::HttpClientOptions&);
};

// The worker thread's whole run: reads the settings (the build's defaults, or the settings file
// beside the executable), makes the HTTP client with the extra CA they name, and runs run_worker
// against the server they name. A settings file that cannot be read or parsed, or an HTTP client
// that cannot be made, ends the run at once with kTextError (the reason goes to stderr, where
// there is one). Calls finish_worker exactly once.
void run_program_worker(ProgramServices& services, WorkerStatus& status);

// Runs Logferry: the status window with run_program_worker on its worker thread. Returns the
// exit code of platform::RunStatusWindow (Windows: 0, or 1 when the window cannot be created;
// POSIX: 0 on full success, else 1).
int RunLogferry(ProgramServices& services);

// What the POSIX twin prints for --help and --version.
platform::ProgramAbout LogferryAbout();

}  // namespace logferry

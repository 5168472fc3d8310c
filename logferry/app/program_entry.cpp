/*
 * Connects the caller's services to one worker run. RunLogferry opens the status window, whose
 * callback wraps the window and the busy flag in a WorkerStatus and enters run_program_worker.
 * There the settings are read first, because they supply both the extra CA that the HTTP client is
 * made with and the server that the reports and the uploads share. The early exits show a text,
 * then a detail, then finish with false; otherwise finishing is left to run_worker.
 */
#include "logferry/app/program_entry.h"

#include <string>

#include "logferry/app/status_texts.h"
#include "logferry/app/worker.h"
#include "logferry/reports/network_info_report.h"
#include "logferry/reports/system_info_report.h"
#include "platform/settings.h"
#include "platform/text.h"

namespace logferry {

void run_program_worker(ProgramServices& services, WorkerStatus& status) {
  platform::ProgramSettings settings = platform::DefaultProgramSettings();
  std::filesystem::path executable;
  platform::Error error;
  // Without the executable's path there are no settings to read either; the worker reports
  // that it cannot find its folder.
  if (services.process.GetModulePath(&executable, &error)) {
    if (!platform::LoadProgramSettings(services.files, executable, &settings, &error)) {
      status.show_status(kTextError);
      // Nothing is sent, now or at a later start, until the file is mended.
      status.show_detail("settings file " + error.text + "; nothing is sent until it is fixed");
      status.finish_worker(false);
      return;
    }
  }
  platform::HttpClientOptions options;
  options.extra_ca_file = settings.extra_ca_file;
  // This frame owns the client. The worker's services hold only references to it, so it must stay
  // alive until run_worker returns.
  const std::unique_ptr<platform::HttpClient> http = services.make_http_client(options);
  if (http == nullptr) {
    status.show_status(kTextError);
    status.show_detail("the HTTPS client cannot be set up");
    status.finish_worker(false);
    return;
  }
  std::string origin = settings.source_file.empty()
                           ? "no Logferry.settings beside the program: the built-in default host"
                           : "from " + platform::PathToDisplayText(settings.source_file);
  // The client is given the CA file either way; the text names it only where kExtraCaFileHonoured
  // is true.
  if (platform::kExtraCaFileHonoured && !settings.extra_ca_file.empty()) {
    origin += ", extra CA file " + platform::PathToDisplayText(settings.extra_ca_file);
  }

  const std::u16string host = platform::WidenAscii(settings.server_host);
  WorkerServices worker{
      services.process,
      StageServices{
          PackageServices{services.files, services.hashes, services.compression, services.clock},
          ReportServices{services.files, services.clock, services.machine, services.registry,
                         services.security_center, services.network, *http},
          services.guids, host, settings.server_port},
      UploadServices{services.files, *http, host, settings.server_port, std::move(origin)}};
  run_worker(worker, status);
}

int RunLogferry(ProgramServices& services) {
  // Set before the window exists, so no close request can come before the worker has started.
  BusyFlag busy{true};
  // The callback holds the services and the flag by reference, so both must outlive the worker.
  return platform::RunStatusWindow({kWindowClassName, kWindowTitle, kTextPreparing}, busy,
                                   [&services, &busy](platform::StatusWindow& window) {
                                     WorkerStatus status(window, busy);
                                     run_program_worker(services, status);
                                   });
}

platform::ProgramAbout LogferryAbout() {
  platform::ProgramAbout about;
  about.name = "Logferry";
  about.help =
      "usage: Logferry [--help | --version]\n"
      "\n"
      "Sends the log files in the TRL folder beside this program, packed with reports on this PC,\n"
      "to the product server, and deletes the logs that were delivered unchanged. What cannot be\n"
      "sent waits in TEMP/LogUpload and is sent first at the next start. Each status text is\n"
      "printed on its own line. The server and an extra CA come from the build, or from the\n"
      "settings file beside the executable (its name with \".settings\": server_host,\n"
      "server_port, extra_ca_file).\n"
      "\n"
      "  -h, --help   print this text and exit\n"
      "  --version    print the version and exit\n"
      "\n"
      "Exit status:\n"
      "  0  every log was sent (or there was none)\n"
      "  1  something was not sent; the last status line and a line on stderr say why\n"
      "  2  the command line was not understood\n";
  // TV_SOURCE_REVISION must expand to a string literal, as it is joined to its neighbours at
  // compile time.
  about.version = "Logferry " + std::string(kAppVersion) + ", source " TV_SOURCE_REVISION
                  ", user agent " + platform::Utf16ToUtf8(kReportUserAgent).value_or("") + "\n";
  return about;
}

}  // namespace logferry

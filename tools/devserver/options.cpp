/*
 * Turns the command line into an Options value and holds the help text. Arguments are read left to
 * right as pairs of name and value, and each value is checked as it is stored; once the loop is
 * done, the required options are checked and the default upload folder is derived. Failures go
 * back to the caller as false with a reason, while help and version print here and end the
 * process. Files and folders named by the options are not opened here; main checks the
 * certificate, key and folders afterwards.
 */
#include "tools/devserver/options.h"

#include <cstdlib>
#include <iostream>
#include <set>

#include "tools/common/tool_command_line.h"

namespace devserver {

namespace fs = std::filesystem;

// The extern gives this const pointer external linkage, so main.cpp can print it too. The text
// repeats values that live in code, such as the 5 seconds of kStopGrace, the port range checked
// below and the redirect codes of ParseFault, so a change to one needs a change to the other.
// Quotes and backslashes need no escaping in the raw string, but a closing parenthesis directly
// followed by a double quote would end it.
extern const char* const kUsage = R"(usage: devserver --cert FILE --key FILE --root DIR [options]
       devserver --cert FILE --key FILE --upload-dir DIR [options]   (uploads only)
       devserver --help | --version

Serves one release and takes log uploads over HTTPS on 127.0.0.1, on the --port given or else
on one the OS picks, and prints
    listening 127.0.0.1:PORT
on stdout once it accepts connections, then one line per request on stderr. SIGTERM or SIGINT
stops it: it takes no new connection, gives the requests in progress 5 seconds to end, then
drops an upload still arriving (its temporary file is removed and nothing is recorded), and
exits with status 0. The upload folder then holds only complete, verified packages and their
complete records.

Endpoints:
  POST /lgdwn/sts/Main                   the current status token followed by CR LF
  GET  /lgdwn/fdl/Main/TOKEN/PATH        the file DIR/PATH with Content-Length, for any token
                                         handed out so far; PATH must stay inside DIR
  PUT  /lgLogUpload/v1/GUID              stores a log package (below); GUID is 8-4-4-4-12
                                         lower-case hexadecimal digits
  HEAD /lgLogUpload/health               200
Release folder layout (DIR): updHeader.dat, updFiles.dat, data/<program files>, as mkupdate
publishes it; a folder without both lists is refused. Without --root there is no release: the
release endpoints answer 404.

Uploads. A PUT is checked in this order; the first failure answers with a one-line text body:
  404  the path is not /lgLogUpload/v1/ + a GUID as above
  411  no Content-Length, or a Transfer-Encoding
  400  "bad header Content-Length": not a plain decimal number, or given twice
  413  Content-Length above 67108864 (refused before any of the body is read)
  400  "bad header NAME" for the first of these, in this order, that is missing, given twice
       or not of its form: Content-Type "application/octet-stream", X-Legacy-Created a time
       stamp YYYYMMDDhhmmss, X-Legacy-ID empty or 1 to 32 of 0-9 A-Z a-z _ -
       (the HTTP library drops header lines with an empty value, so an absent X-Legacy-ID
       cannot be told from an empty one and is taken as empty)
  422  the received bytes are not a package that verifies ("package does not verify: CHECK")
An answer given before the body was read closes the connection. The body goes to a temporary
file in the upload folder ("GUID.tvlog.REQUEST.part"), is verified there and is then renamed to
"GUID.tvlog" in one step, so a stored package is always complete and verified. A repeated PUT of
a GUID is accepted and replaces the stored copy (the last verified upload wins): 201 for a new
GUID, 200 for a replaced one. Each stored upload appends one line to "uploads.jsonl" in the
upload folder, in this key order (header values as received):
  {"request":N,"guid":"GUID","size":BYTES,"sha256":"HEX","entries":N,"replaced":false,
   "headers":{"Content-Type":"...","X-Legacy-Created":"...","X-Legacy-ID":"..."}}
(one line, no spaces), and prints "upload GUID BYTES stored|replaced" on stdout.

Options:
  --cert FILE              server certificate chain (PEM)
  --key FILE               server private key (PEM)
  --port N                 listen on port N (decimal, 1-65535) instead of one the OS picks;
                           a port that another program listens on is refused
  --root DIR               release folder (published with mkupdate)
  --upload-dir DIR         upload folder, created when missing (default: the release folder's
                           path with ".uploads" appended, beside it, so that uploads are never
                           served as release files; keep an explicit one outside DIR too)
  --token TEXT             status token (default REL0001)
  --token-change-after N   after N status queries the token becomes --next-token
  --next-token TEXT        the changed token (default: the token followed by "X")
  --fault SPEC             inject a fault; repeatable
  --fault-file FILE        one SPEC per line ('#' comments); read again before every request,
                           so a running server can be given new faults
  -h, --help               print this text and exit
  --version                print the version and exit

Exit status:
  0  stopped by SIGTERM or SIGINT, or the help or the version printed
  1  a file or folder cannot be used, the server cannot listen on 127.0.0.1 (the --port given
     is in use or not allowed) or stopped listening, or a system call it needs failed; a line
     on stderr says which
  2  the command line was not understood

Fault SPEC: a selector and actions separated by commas, e.g.
  path=updFiles.dat,status=503
  req=3,truncate=100
  path=data/Relaymain.exe,times=1,delay=15000
Selectors (all given must match; none matches every request):
  path=P      the request path ends with P (e.g. "updHeader.dat", "/lgdwn/sts/Main", a GUID)
  req=N       the N-th request the server received (1-based, counting every request)
  times=K     only the first K requests the rest of the selector matches
Actions (they shape the answer's body; for a PUT, status and reset act on the upload as noted):
  status=CODE answer CODE with a short text body; a PUT's body is read first and thrown away
              (unless its length is missing or too large; the connection is then closed)
  truncate=N  announce the full length, send only the first N body bytes, then close
  extra=N     append N bytes "X" to the body; Content-Length counts them
  length=N    announce Content-Length N but send the real body (more or fewer bytes)
  no-length   send no Content-Length (chunked transfer encoding)
  delay=MS    wait MS milliseconds before answering (a PUT's body is read after the wait, so a
              large upload stalls while sending); a very long delay is a server that never answers
  until=FILE  end the delay early once FILE exists (a test decides when the answer goes out)
  rate=N      send the body at about N bytes per second; a PUT's body that is stored is read at
              that pace, so a large upload takes its time while the client sends
  reset       reset the connection (TCP RST) instead of answering (a PUT: before its body is read)
  reset=N     send the headers and N body bytes, then reset the connection; for a PUT: read N
              bytes of the upload, then reset without answering
  stall=N     send the headers and N body bytes, then nothing more while the client stays
              (at most 10 minutes), then close: a server that stops in the middle of a body
  redirect=CODE  answer CODE (301, 302, 303, 307 or 308) with a Location of the request's own
              path, so a client that follows asks again (give times=K: K redirects, then the
              answer); a PUT's body is not read and the connection is closed
The first fault whose selector matches a request applies; later ones are not looked at.
)";

// Returns false at the first problem, with the text for the user in `*reason`; `*options` may then
// be partly filled, and main exits with status 2. When an option is repeated the last value wins,
// except for --fault, which adds to a list.
bool ParseArguments(int argc, char** argv, Options* options, std::string* reason,
                    bool* with_usage) {
  // Every name here takes a value and needs its own branch in the chain below. A name added only
  // here would pass the lookup and then be reported as a bad value.
  static const std::set<std::string> kOptions = {
      "--cert",       "--key",        "--root",  "--upload-dir",         "--token",
      "--next-token", "--fault-file", "--fault", "--token-change-after", "--port"};
  *with_usage = true;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Acts as soon as it is reached, so help needs none of the required options. An error further
    // left still wins, and in "--cert --help" the second word is taken as the certificate's name.
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      std::exit(0);
    }
    if (arg == "--version") {
      std::cout << tools::VersionText("devserver");
      std::exit(0);
    }
    // Checked before the value is looked for, so a misspelt option at the end of the line is
    // called unknown rather than short of a value. The reason already points to --help, hence no
    // full usage text after it.
    if (!kOptions.contains(arg)) {
      *reason = (arg.starts_with('-') ? "unknown option '" : "unexpected argument '") + arg +
                "' (see --help)";
      *with_usage = false;
      return false;
    }
    if (i + 1 >= argc) {
      *reason = "missing value after " + arg;
      return false;
    }
    // Steps over the value as well: for "--port 8443" at positions 1 and 2, i becomes 2 here and
    // the loop goes on at 3. The value is taken as it is, even when it starts with a dash.
    const std::string value = argv[++i];
    unsigned long number = 0;
    // In this chain a value that fails its test matches no later branch either and lands in the
    // final else, so "--port 70000" gives: bad value for --port: "70000". An empty certificate,
    // key or root is stored here and caught by the check after the loop.
    if (arg == "--cert") {
      options->cert = value;
    } else if (arg == "--key") {
      options->key = value;
    } else if (arg == "--root") {
      // The root may stay unset when an upload folder is given; main accepts an empty root as "no
      // release".
      options->root = value;
    } else if (arg == "--upload-dir" && !value.empty()) {
      options->upload_dir = value;
    } else if (arg == "--token" && !value.empty() &&
               value.find_first_of("/\\ \r\n\t") == std::string::npos) {
      // The token forms one segment of the download path and is sent as a line ended by CR LF, so
      // slashes, backslashes, blanks and line breaks are refused.
      options->token = value;
    } else if (arg == "--port" && ParseNumber(value, &number) && number >= 1 && number <= 65535) {
      // The range test keeps the cast to int exact. Main reads port 0 as "let the OS pick", and
      // that is asked for by leaving the option out: "--port 0" is refused.
      options->port = static_cast<int>(number);
    } else if (arg == "--token-change-after" && ParseNumber(value, &number)) {
      options->token_change_after = number;
    } else if (arg == "--next-token" && !value.empty() &&
               value.find_first_of("/\\ \r\n\t") == std::string::npos) {
      // Held to the same rule as --token, because it takes that token's place in the same paths.
      // When the option is absent, nothing is filled in here.
      options->next_token = value;
    } else if (arg == "--fault") {
      std::optional<Fault> fault = ParseFault(value, reason);
      // ParseFault has already written the reason, naming the bad item and the whole spec.
      if (!fault) return false;
      // Keeps the order of the command line, which matters because FaultPlan::For takes the first
      // match in its list.
      options->faults.push_back(std::move(*fault));
    } else if (arg == "--fault-file") {
      // Only the name is kept. The content is read by FaultPlan at each request, so bad lines in
      // it show up on stderr while serving and not as a command-line error.
      options->fault_file = value;
    } else {
      *reason = "bad value for " + arg + ": \"" + value + "\"";
      return false;
    }
  }
  // Done after the loop so that the options may come in any order. One of the two folders is
  // enough: an upload folder alone means uploads only, and a root alone gets its upload folder
  // below.
  if (options->cert.empty() || options->key.empty() ||
      (options->root.empty() && options->upload_dir.empty())) {
    *reason = "--cert, --key and --root (or --upload-dir alone) are required";
    return false;
  }
  // The root is not empty here, because the check above lets an empty upload folder pass only
  // together with a root.
  if (options->upload_dir.empty()) {
    // Beside the release folder: "release/" and "release" both give "release.uploads".
    fs::path root = fs::absolute(options->root).lexically_normal();
    // A trailing slash leaves the path without a last name, and ".uploads" would then land inside
    // the release folder. Dropping it turns "/srv/release/" into "/srv/release"; a root of "." is
    // first made absolute and so also ends up with a real folder name.
    if (!root.has_filename()) root = root.parent_path();
    options->upload_dir = root;
    // += appends to the text of the last name, giving "/srv/release.uploads"; /= would add a
    // separator and put the folder inside the release.
    options->upload_dir += ".uploads";
  }
  return true;
}

}  // namespace devserver

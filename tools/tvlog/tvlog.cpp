/*
 * Turns a command line into listing, verifying or extracting log packages, and into an exit code.
 * RunTvlog ties the commands to lambdas that check the operands first and then call list, verify
 * or extract; the first two run through EachPackage, which keeps the worst code. All three have
 * the package reader verify the file before they print its contents or write a file, and extract
 * then reads the package a second time to get the bytes. A fault with a platform error code is
 * told in the platform's words on `err`; a failed check is told by the reader's own reason.
 */
#include "tools/tvlog/tvlog.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>
#include <vector>

#include "platform/path_names.h"
#include "platform/text.h"
#include "tools/common/tool_command_line.h"

namespace tvlog {
namespace {

// RunTvlog returns codes from this namespace and from tools::RunCommand side by side, so both sets
// of numbers must agree. A change on one side stops the build here.
static_assert(kExitOk == tools::kExitOk && kExitUsage == tools::kExitUsage);

using logferry::PackageEntryInfo;
using logferry::PackageFault;
using logferry::PackageInfo;
using logferry::PackageServices;

// The tests compare the first words of this text and of the three command usages below, so a
// reworded first line needs a change there too.
constexpr std::string_view kUsage =
    "usage: tvlog <command> [arguments]\n"
    "\n"
    "Inspects \".tvlog\" log packages.\n"
    "\n"
    "commands:\n"
    "  list PKG...       print each package's file header and one row per entry, then its verdict\n"
    "  verify PKG...     check each whole package; print its SHA-256 or the check that failed\n"
    "  extract PKG DIR   verify, then write every entry's original bytes under DIR\n"
    "\n"
    "Run \"tvlog <command> --help\" for one command, \"tvlog --version\" for the version.\n"
    "\n"
    "Exit status:\n"
    "  0  the command succeeded (for list and verify: every package verifies)\n"
    "  1  a package failed a check, or a file could not be read or written\n"
    "  2  the command line was not understood\n";

constexpr std::string_view kListUsage =
    "usage: tvlog list PKG...\n"
    "\n"
    "Prints the package's file header fields and one row per entry (source and compression as\n"
    "numbers with their names, original and stored size, modified time in UTC, SHA-256, archive\n"
    "path with the manifest's JSON escaping, so control characters never reach the terminal),\n"
    "then the verdict. Rows stop at the first entry that fails a check. A file that is no package\n"
    "(or cannot be read) is said so on stderr, and no header field is printed. With several\n"
    "packages, each one's block starts with the line \"package          PKG\", and an empty line\n"
    "separates the blocks.\n"
    "Exit status 0 when every package verifies, 1 otherwise, 2 for a wrong command line.\n";

constexpr std::string_view kVerifyUsage =
    "usage: tvlog verify PKG...\n"
    "\n"
    "Runs every check of the package reader. Prints \"OK\" and the SHA-256 of the whole file, or\n"
    "\"FAILED: \" and the check that failed. A file that cannot be read is named on stderr with\n"
    "the reason. With several packages, each line starts with its package's name and \": \".\n"
    "Exit status 0 when every package verifies, 1 otherwise, 2 for a wrong command line.\n";

constexpr std::string_view kExtractUsage =
    "usage: tvlog extract PKG DIR\n"
    "\n"
    "Verifies the whole package first, then writes each entry's original bytes to DIR joined\n"
    "with its archive path ('/' and '\\' both separate folders) and sets its modified time.\n"
    "Nothing is written when the package fails a check or when any archive path would not be a\n"
    "plain relative file name on Windows and POSIX alike, or when a file already stands where an\n"
    "entry goes (it is named). Existing files are never overwritten and links inside DIR are\n"
    "never followed. Exit status 0 on success, 1 otherwise, 2 for a wrong command line.\n";

std::string display(const std::filesystem::path& path) { return platform::PathToDisplayText(path); }

// Why a call on `package` failed: a failed platform call in the platform's own words, else the
// check.
std::string FaultReason(PackageServices& services, const std::filesystem::path& package,
                        const PackageFault& fault) {
  // The package path goes along so that the reason can fit the file: for a folder given as a
  // package, the tests expect "is a folder".
  return fault.error.code != platform::kErrorSuccess
             ? platform::OpenFailureReason(services.files, package, fault.error)
             : fault.reason;
}

// The checks that fail before any header field was found to be a package's.
bool IsNotAPackage(logferry::PackageCheck check) {
  // list asks this after a check has failed, to choose between a message on `err` and a normal
  // listing that ends in FAILED. A check not named here, such as an entry digest that does not
  // match, lets the header be printed. A new check that runs before the file is known to be a
  // package therefore needs a case here.
  switch (check) {
    case logferry::PackageCheck::kFileSize:
    case logferry::PackageCheck::kHeaderRead:
    case logferry::PackageCheck::kMagic:
    case logferry::PackageCheck::kVersion:
    case logferry::PackageCheck::kHeaderSize: return true;
    default: return false;
  }
}

// The number stays beside the word, so a code the switch does not know is still shown, as its
// number and "unknown". kSourceReport prints as "3 (report)".
std::string SourceText(std::uint8_t source) {
  const char* word = "unknown";
  switch (source) {
    case logferry::kSourceUnassigned: word = "unassigned"; break;
    case logferry::kSourceProductLog: word = "product log"; break;
    case logferry::kSourceReport: word = "report"; break;
    default: break;
  }
  return std::to_string(unsigned{source}) + " (" + word + ")";
}

// Same form as SourceText: a stored entry prints as "0 (stored)", a compressed one as "1 (XPRESS
// Huffman)".
std::string CompressionText(std::uint8_t compression) {
  const char* word = "unknown";
  switch (compression) {
    case logferry::kCompressionStored: word = "stored"; break;
    case logferry::kCompressionXpressHuff: word = "XPRESS Huffman"; break;
    default: break;
  }
  return std::to_string(unsigned{compression}) + " (" + word + ")";
}

std::string utf8(std::u16string_view text) {
  // UTF-16 with an unpaired surrogate has no UTF-8 form. The placeholder keeps the row or message
  // complete instead of failing the command.
  return platform::Utf16ToUtf8(text).value_or("<invalid UTF-16>");
}

// An archive path for the terminal: control characters escaped, never raw.
std::string PrintablePath(std::u16string_view path) {
  return logferry::escape_manifest_string(utf8(path));
}

// Splits the time into whole days and the milliseconds left in the last day. For 1717000000123
// that is 19872 days, which is 2024-05-29, and 59200123 ms, which is 16 h, 26 min, 40 s and 123
// ms: "2024-05-29T16:26:40.123Z".
std::string FormatUnixMs(std::uint64_t unix_ms) {
  constexpr std::uint64_t kMsPerDay = 86'400'000;
  const platform::CivilDate date =
      platform::CivilDateFromDays(static_cast<std::int64_t>(unix_ms / kMsPerDay));
  const std::uint64_t ms = unix_ms % kMsPerDay;
  // %04d sets a least width, not a greatest one. The largest 64-bit value gives a year of nine
  // digits and about 30 characters in all, so 48 bytes hold any input.
  char text[48];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02u:%02u:%02u.%03uZ", date.year, date.month,
                date.day, static_cast<unsigned>(ms / 3'600'000),
                static_cast<unsigned>(ms / 60'000 % 60), static_cast<unsigned>(ms / 1000 % 60),
                static_cast<unsigned>(ms % 1000));
  return text;
}

std::string hex(const platform::Sha256Digest& digest) {
  return platform::DigestToHex(digest, /*upper_case=*/false);
}

std::string MagicText(const std::array<std::uint8_t, 4>& magic) {
  std::string text;
  for (const std::uint8_t byte : magic) {
    // Printable ASCII, 0x20 to 0x7E, is kept, and other bytes become \x and two hex digits, so a
    // zero byte shows as \x00. The bytes come from the file and must not reach the terminal raw.
    if (byte >= 0x20 && byte < 0x7F) {
      text.push_back(static_cast<char>(byte));
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      text += escaped;
    }
  }
  return text;
}

// Prints the header, the entry rows and the verdict, in that order. A file that cannot be read or
// is no package leaves `out` untouched and is named on `err`. A check that fails later still gives
// the header and the rows of the entries before it, then FAILED on `out`.
int list(const std::filesystem::path& package, PackageServices& services, std::ostream& out,
         std::ostream& err) {
  // Verified first: a file that is no package, or cannot be read, is said so before any header
  // field is printed as if it were one.
  PackageInfo info;
  PackageFault fault;
  const bool ok = logferry::verify_package(services, package, &info, &fault);
  // The platform error is looked at before the check, so a missing file is reported with the
  // platform's reason and not as "not a package".
  if (!ok && fault.error.code != platform::kErrorSuccess) {
    err << "tvlog: " << display(package) << ": " << FaultReason(services, package, fault) << "\n";
    return kExitFailed;
  }
  if (!ok && IsNotAPackage(fault.check)) {
    err << "tvlog: " << display(package) << ": not a \".tvlog\" package: " << fault.reason
        << "\n";
    return kExitFailed;
  }
  // The header is read from the path anew, which can fail although verification got past it, for
  // instance when the file has been removed in between. Its fault has a variable of its own
  // because `fault` still holds the verdict printed at the end.
  logferry::PackageHeader header;
  PackageFault header_fault;
  if (!logferry::read_package_header(services.files, package, &header, &header_fault)) {
    err << "tvlog: " << display(package) << ": " << FaultReason(services, package, header_fault)
        << "\n";
    return kExitFailed;
  }
  // The labels are padded to 17 characters so that the values line up. The "package" line that
  // RunTvlog prints before a block uses the same width.
  out << "magic            " << MagicText(header.magic) << "\n"
      << "version          " << header.version << "\n"
      << "header size      " << header.header_size << "\n"
      << "entry count      " << header.entry_count << "\n"
      << "manifest length  " << header.manifest_length << "\n"
      << "created          " << header.created_unix_ms << " ("
      << FormatUnixMs(header.created_unix_ms) << ")\n"
      << "total original   " << header.total_original_size << "\n"
      << "total stored     " << header.total_stored_size << "\n"
      << "source  compression  original  stored  modified  sha256  path\n";
  // After a failed check `info.entries` holds the entries that passed before it: with a bad digest
  // in entry 1, the row of entry 0 is printed and then FAILED. Two spaces separate the columns,
  // because names such as "product log" contain a single one.
  for (const PackageEntryInfo& entry : info.entries) {
    out << SourceText(entry.source) << "  " << CompressionText(entry.compression) << "  "
        << entry.original_size << "  " << entry.stored_size << "  "
        << FormatUnixMs(entry.modified_unix_ms) << "  " << hex(entry.sha256) << "  "
        << PrintablePath(entry.archive_path) << "\n";
  }
  if (!ok) {
    out << "FAILED: " << fault.reason << "\n";
    return kExitFailed;
  }
  // The size and digest of the whole file are printed only after full verification; a failed
  // package has already returned above.
  out << "file size        " << info.file_size << "\n"
      << "sha256           " << hex(info.sha256) << "\n"
      << "OK\n";
  return kExitOk;
}

// `prefix` starts the line on `out` (the package's name when several are verified).
int verify(const std::filesystem::path& package, std::string_view prefix, PackageServices& services,
           std::ostream& out, std::ostream& err) {
  PackageInfo info;
  PackageFault fault;
  // The two kinds of failure go to different streams. A file that cannot be read gets a message on
  // `err`, which names the path itself and so needs no `prefix`. A failed check is a verdict like
  // OK and goes to `out` behind `prefix`. The exit code is the same for both.
  if (!logferry::verify_package(services, package, &info, &fault)) {
    if (fault.error.code != platform::kErrorSuccess) {
      err << "tvlog: " << display(package) << ": " << FaultReason(services, package, fault) << "\n";
    } else {
      out << prefix << "FAILED: " << fault.reason << "\n";
    }
    return kExitFailed;
  }
  out << prefix << "OK " << hex(info.sha256) << "\n";
  return kExitOk;
}

// The archive path's elements ('/' and '\' separate; runs of separators count as one).
std::vector<std::u16string> SplitArchivePath(std::u16string_view path) {
  // "a//b\c/" gives a, b and c. An empty path gives no elements, so a caller that needs at least
  // one has to test for that itself, as IsExtractablePath does.
  std::vector<std::u16string> elements;
  std::u16string current;
  for (const char16_t c : path) {
    if (c == u'/' || c == u'\\') {
      if (!current.empty()) elements.push_back(std::move(current));
      // After the move the string is valid but its content is unspecified, so it has to be cleared
      // before the next element is collected.
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  // The last element has no separator after it and is added here. After a trailing separator
  // `current` is empty and nothing is added.
  if (!current.empty()) elements.push_back(std::move(current));
  return elements;
}

// Makes `folder` a real directory: creates it when absent, refuses a link or a file.
bool EnsureDirectory(platform::FileSystem& files, const std::filesystem::path& folder,
                     std::string* why) {
  platform::FileInfo info;
  platform::Error error;
  if (files.GetFileInfo(folder, &info, &error)) {
    // A link to a folder can carry the directory bit as well, so that bit alone is not enough.
    // Without this test, entries below the link would be written wherever it points, outside the
    // target folder.
    if ((info.attributes & platform::kAttributeReparsePoint) != 0) {
      *why = "is a link";
      return false;
    }
    if ((info.attributes & platform::kAttributeDirectory) == 0) {
      *why = "is not a folder";
      return false;
    }
    return true;
  }
  // Only the two "not found" codes mean that the folder may be created. After any other error it
  // is unknown what stands there, so the error is reported and nothing is made.
  if (error.code != platform::kErrorFileNotFound && error.code != platform::kErrorPathNotFound) {
    *why = platform::ErrorReason(error);
    return false;
  }
  // "Already exists" counts as a failure here, unlike for the root folder in extract: something
  // that has appeared since the lookup has not been tested for being a link.
  if (!files.MakeDirectory(folder, &error)) {
    *why = platform::ErrorReason(error);
    return false;
  }
  return true;
}

// Creates the file, writes the bytes, sets the time and closes, and stops at the first step that
// fails with the reason in `why`. The folder must exist already; extract sees to that with
// EnsureDirectory.
bool WriteNewFile(platform::FileSystem& files, const std::filesystem::path& path,
                  std::span<const std::uint8_t> bytes, std::uint64_t modified_unix_ms,
                  std::string* why) {
  platform::Error error;
  // Create-new never follows a link at the last element and never overwrites.
  std::unique_ptr<platform::File> file =
      files.OpenFile(path, platform::FileAccess::kWrite, platform::FileDisposition::kCreateNew,
                     platform::FileOpenOptions{.share = platform::kShareNone}, &error);
  // Both codes mean that the name is taken, so both give the same text. Other errors keep the
  // platform's wording.
  if (file == nullptr) {
    *why = error.code == platform::kErrorFileExists || error.code == platform::kErrorAlreadyExists
               ? "already exists; nothing is overwritten"
               : platform::ErrorReason(error);
    return false;
  }
  if (!platform::WriteAll(*file, bytes, &error)) {
    *why = platform::ErrorReason(error);
    return false;
  }
  // The time is set after the data, because a later write would change it again. Close is checked
  // too, since a file system may report a delayed write error only then.
  if (!file->SetLastWriteTime(platform::UnixMsToFileTime(modified_unix_ms), &error) ||
      !file->Close(&error)) {
    *why = platform::ErrorReason(error);
    return false;
  }
  return true;
}

// Where an entry goes: `root` joined with its archive path's elements; nullopt when an element
// cannot be a file name here.
std::optional<std::filesystem::path> TargetPath(const std::filesystem::path& root,
                                                std::u16string_view archive_path) {
  // Joining element by element makes '\' separate folders on POSIX too: root "out" and
  // "System\b.json" give out/System/b.json. Nothing here refuses "..", so extract has to pass the
  // paths through IsExtractablePath first.
  std::filesystem::path path = root;
  for (const std::u16string& element : SplitArchivePath(archive_path)) {
    std::optional<std::filesystem::path> name = platform::PathFromUtf16(element);
    if (!name) return std::nullopt;
    path /= *name;
  }
  return path;
}

// Works in passes, and each must succeed for all entries before the next begins: verify the
// package, test the archive paths, look for files in the way. Then it creates the root and reads
// the package again, with write_entry storing the entries. The passes before the root is created
// write nothing, which is why their messages can end in "nothing extracted".
int extract(const std::filesystem::path& package, const std::filesystem::path& root,
            PackageServices& services, std::ostream& out, std::ostream& err) {
  PackageInfo info;
  PackageFault fault;
  if (!logferry::verify_package(services, package, &info, &fault)) {
    err << "tvlog: " << display(package) << ": " << FaultReason(services, package, fault)
        << "; nothing extracted\n";
    return kExitFailed;
  }
  // A loop of its own, ahead of any write: tested one by one while writing, a package with
  // System/first and System/CON would leave the first file behind before the second is refused.
  for (const PackageEntryInfo& entry : info.entries) {
    if (!IsExtractablePath(entry.archive_path)) {
      err << "tvlog: refusing archive path \"" << PrintablePath(entry.archive_path)
          << "\"; nothing extracted\n";
      return kExitFailed;
    }
  }
  // Nothing is overwritten: a file already in an entry's place is named before anything is
  // written (and create-new refuses one that appears meanwhile).
  for (const PackageEntryInfo& entry : info.entries) {
    const std::optional<std::filesystem::path> path = TargetPath(root, entry.archive_path);
    platform::FileInfo existing;
    platform::Error error;
    // A path that cannot be converted passes here and is stopped in write_entry as "not a file
    // name". A lookup that fails, whatever the cause, lets the entry go on, since EnsureDirectory
    // and WriteNewFile make their own tests.
    if (path && services.files.GetFileInfo(*path, &existing, &error)) {
      err << "tvlog: " << display(*path) << ": already exists; nothing extracted\n";
      return kExitFailed;
    }
  }
  platform::Error error;
  // A root that already exists is fine, so both "exists" codes are accepted. EnsureDirectory is
  // used for the folders below the root, not for the root itself.
  if (!services.files.MakeDirectory(root, &error) &&
      error.code != platform::kErrorAlreadyExists && error.code != platform::kErrorFileExists) {
    err << "tvlog: " << display(root) << ": " << platform::ErrorReason(error) << "\n";
    return kExitFailed;
  }

  std::size_t extracted = 0;
  // read_package calls this with an entry and its original bytes. True goes on to the next entry;
  // false, after the reason has been written to `err`, ends the read and makes read_package fail.
  const auto write_entry = [&](const PackageEntryInfo& entry,
                               std::span<const std::uint8_t> original) {
    const std::vector<std::u16string> elements = SplitArchivePath(entry.archive_path);
    std::filesystem::path path = root;
    std::string why;
    // Goes down from the root one element at a time. For Common/TRL/x.trl, EnsureDirectory handles
    // Common and then Common/TRL, and WriteNewFile handles x.trl. The order matters: a link higher
    // up would redirect everything below it, so a folder is tested before anything inside it is
    // touched.
    for (std::size_t i = 0; i < elements.size(); ++i) {
      std::optional<std::filesystem::path> element = platform::PathFromUtf16(elements[i]);
      if (!element) {
        why = "not a file name";
        break;
      }
      path /= *element;
      const bool last = i + 1 == elements.size();
      if (!last && !EnsureDirectory(services.files, path, &why)) break;
      // When the write fails the loop ends by itself, as this was the last element, and the
      // message below uses the `why` that WriteNewFile has set.
      if (last && WriteNewFile(services.files, path, original, entry.modified_unix_ms, &why)) {
        out << "extracted " << PrintablePath(entry.archive_path) << " (" << original.size()
            << " bytes)\n";
        ++extracted;
        return true;
      }
    }
    err << "tvlog: " << display(path) << ": " << why << "\n";
    return false;
  };
  // A failed write gives two lines on `err`: the one from write_entry with the path and reason,
  // then this one with the number of entries finished before it. Those entries stay on disk.
  if (!logferry::read_package(services, package, &info, write_entry, &fault)) {
    err << "tvlog: stopped after " << extracted
        << " entries: " << FaultReason(services, package, fault) << "\n";
    return kExitFailed;
  }
  out << extracted << " entries extracted to " << display(root) << "\n";
  return kExitOk;
}

// The operands after a command's name: `names` in order, the last one repeatable when
// `last_repeats`. nullopt, with what is wrong and then `usage` on `err`, for an option, a path
// that is not UTF-8 text, or too few or too many operands.
std::optional<std::vector<std::filesystem::path>> operands(
    std::string_view command, std::string_view usage, std::span<const std::string_view> names,
    bool last_repeats, std::span<const std::string> args, std::ostream& err) {
  std::vector<std::filesystem::path> paths;
  for (const std::string& arg : args) {
    // A lone "-" counts as a path. A file whose name starts with '-' has to be given as "./-x".
    // The tests show `--help` and `-h` being answered with the usage text, so the dispatcher
    // handles them before they could be refused here.
    if (arg.size() > 1 && arg.starts_with('-')) {
      err << "tvlog: unknown option \"" << arg << "\"\n" << usage;
      return std::nullopt;
    }
    std::optional<std::filesystem::path> path = tools::PathArgument(arg);
    if (!path) {
      err << "tvlog: a path must be UTF-8 text and not empty\n" << usage;
      return std::nullopt;
    }
    paths.push_back(std::move(*path));
  }
  // The number of paths given is also the index of the first name that is missing. For extract, no
  // operand gives "needs PKG and DIR", and one gives "needs DIR".
  if (paths.size() < names.size()) {
    err << "tvlog: " << command << " needs " << names[paths.size()];
    for (std::size_t i = paths.size() + 1; i < names.size(); ++i) err << " and " << names[i];
    err << "\n" << usage;
    return std::nullopt;
  }
  // With `last_repeats` there is no upper limit. Without it, `extract a b c` gives "takes 2
  // arguments, not 3".
  if (paths.size() > names.size() && !last_repeats) {
    err << "tvlog: " << command << " takes " << names.size()
        << (names.size() == 1 ? " argument" : " arguments") << ", not " << paths.size() << "\n"
        << usage;
    return std::nullopt;
  }
  return paths;
}

// Runs `one` (package, its name for the output or "") on each package and returns the worst exit
// code. A single package's output is exactly that of `one`; several are each named.
template <typename One>
int EachPackage(std::span<const std::filesystem::path> packages, One one) {
  // Taking the maximum works because a worse result has a larger code: 0 for success, 1 for
  // failure. A failed package does not end the loop, so the ones after it are still handled.
  // `operands` has made sure that there is at least one package.
  int worst = kExitOk;
  for (const std::filesystem::path& package : packages) {
    worst = std::max(worst, one(package, packages.size() > 1 ? display(package) : std::string()));
  }
  return worst;
}

}  // namespace

// Splits the path with the same function that extract uses to build the target, so the names
// tested are the names created. "../x" is refused because ".." ends in a dot. An empty path has no
// element for the loop to refuse, hence the last test.
bool IsExtractablePath(std::u16string_view archive_path) {
  for (const std::u16string& element : SplitArchivePath(archive_path)) {
    if (!platform::IsPortableFileName(element)) return false;
  }
  return !archive_path.empty();
}

// Builds the command table and leaves the choice to tools::RunCommand, which also deals with help,
// the version and unknown commands. The lambdas hold references to `services`, `out` and `err`,
// which is sound because they are called before this function returns.
int RunTvlog(std::span<const std::string> args, PackageServices& services, std::ostream& out,
             std::ostream& err) {
  constexpr std::string_view kPkg[] = {"PKG"};
  constexpr std::string_view kPkgDir[] = {"PKG", "DIR"};
  const tools::Command commands[] = {
      {"list", kListUsage,
       [&](std::span<const std::string> rest) {
         const auto packages = operands("list", kListUsage, kPkg, true, rest, err);
         // `operands` has already written its message and the usage text to `err`, so only the
         // exit code is left to give.
         if (!packages) return kExitUsage;
         bool first = true;
         return EachPackage(*packages,
                            [&](const std::filesystem::path& package, const std::string& name) {
                              // The name is empty when there is a single package, and then no
                              // "package" line is printed. `first` puts the empty line between
                              // blocks and not before the first one. The line is written before
                              // list runs, so it also stands for a package that cannot be read.
                              if (!name.empty()) {
                                out << (first ? "" : "\n") << "package          " << name << "\n";
                                first = false;
                              }
                              return list(package, services, out, err);
                            });
       }},
      {"verify", kVerifyUsage,
       [&](std::span<const std::string> rest) {
         const auto packages = operands("verify", kVerifyUsage, kPkg, true, rest, err);
         if (!packages) return kExitUsage;
         return EachPackage(
             *packages, [&](const std::filesystem::path& package, const std::string& name) {
               // An empty name stays empty, so a single package prints "OK ..." and not ": OK
               // ...".
               return verify(package, name.empty() ? name : name + ": ", services, out, err);
             });
       }},
      {"extract", kExtractUsage,
       [&](std::span<const std::string> rest) {
         const auto paths = operands("extract", kExtractUsage, kPkgDir, false, rest, err);
         if (!paths) return kExitUsage;
         // With `last_repeats` false, `operands` returns exactly two paths, so both indexes exist.
         return extract((*paths)[0], (*paths)[1], services, out, err);
       }},
  };
  return tools::RunCommand("tvlog", kUsage, commands, args, out, err);
}

}  // namespace tvlog

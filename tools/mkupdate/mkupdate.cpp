/*
 * Turns a release folder into the tree and the two lists an update server hands out, or passes a
 * signing command on to its own code. A publishing run parses the arguments, walks the whole
 * release and checks it before it touches the output folder, then copies and hashes file by file,
 * and finally writes the lists from what was copied. Functions below report trouble by returning
 * false or an exit code with a Failure filled in; RunMkupdate prints it. All file and hash work
 * goes through the Services passed in.
 */
#include "tools/mkupdate/mkupdate.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "platform/file_hash.h"
#include "platform/text.h"
#include "tools/common/tool_command_line.h"
#include "tools/common/whole_file.h"
#include "tools/mkupdate/release_signing.h"

namespace mkupdate {
namespace {

namespace fs = std::filesystem;

// RunMkupdate returns this tool's own codes on one path and what tools::RunCommand returns on the
// other, so a caller can only read them alike while the two sets agree.
static_assert(kExitOk == tools::kExitOk && kExitUsage == tools::kExitUsage);

// Goes to `out` for --help and to `err` after most usage errors. The default token, the token's
// limits and the exit codes are written out by hand here, so a change to the constants or to
// IsValidToken has to be repeated in this text.
constexpr std::string_view kUsage =
    "usage: mkupdate RELEASE_DIR OUT_DIR [--token TOKEN]\n"
    "       mkupdate keygen SECRET_FILE (--password-file FILE | --no-password)\n"
    "       mkupdate sign --key SECRET_FILE (--counter N | --resign) [...] OUT_DIR\n"
    "\n"
    "Publishes the release in RELEASE_DIR for the update server: copies every file to\n"
    "OUT_DIR/data/ under its relative path (keeping its modified time) and writes the two update\n"
    "lists beside that folder, the way devserver serves a release (devserver --root OUT_DIR):\n"
    "  updFiles.dat   one line per file: SHA-256 (upper case), size, TOKEN, modified time\n"
    "                 (100-ns ticks since 1601-01-01 UTC), path with '/'; CR LF line ends,\n"
    "                 ordered by path\n"
    "  updHeader.dat  TOKEN, the number of files and the SHA-256 of updFiles.dat\n"
    "The lists are written last, so OUT_DIR never holds lists without their files.\n"
    "\n"
    "Refused, with the reason: a RELEASE_DIR without Relaymain.exe at its top; a name the updater\n"
    "would refuse (control characters, \\ : * ? \" < > |, a name ending in '.' or ' ', a device\n"
    "name such as CON or com1.txt) or that is not UTF-8; two paths that differ only in letter "
    "case\n"
    "(one file on Windows); a link; an OUT_DIR that is not empty or lies inside RELEASE_DIR.\n"
    "\n"
    "  --token TOKEN   the status token the release is published under (default REL0001);\n"
    "                  it fills the lists' uninterpreted fields. 1 to 64 printable ASCII\n"
    "                  characters without , / \\ or space\n"
    "  -h, --help      print this text\n"
    "  --version       print the version\n"
    "\n"
    "keygen makes a key pair that signs releases, sign signs a published release for PCs whose\n"
    "Bootrelay has update keys (mkupdate keygen --help, mkupdate sign --help).\n"
    "\n"
    "Exit status:\n"
    "  0  the release was published or signed, the key pair made (or the help or the version\n"
    "     printed)\n"
    "  1  the release was refused or could not be published\n"
    "  2  the command line was not understood\n";

// A failure already worded for the user: "<path>: <reason>".
struct Failure {
  // RunMkupdate adds the "mkupdate: " in front and the line end. Not every text starts with a
  // path: case twins name two paths, and a failed hash of the list starts with "SHA-256: ".
  std::string text;
};

std::string Display(const fs::path& path) { return platform::PathToDisplayText(path); }

Failure PathFailure(const fs::path& path, std::string_view reason) {
  return {Display(path) + ": " + std::string(reason)};
}

Failure ErrorFailure(const fs::path& path, const platform::Error& error) {
  return PathFailure(path, platform::ErrorReason(error));
}

// One file found in the release.
struct SourceFile {
  fs::path source;                 // RELEASE_DIR joined with the names
  std::vector<fs::path> names;     // the path's elements, as the file system gave them
  std::string relative;            // the names joined with '/', UTF-8
};

// Collects the regular files under `folder` (whose relative path is `names`). False with
// `*failure` at the first entry that cannot be published.
bool CollectFiles(platform::FileSystem& files, const fs::path& folder,
                  const std::vector<fs::path>& names, const std::string& relative,
                  std::vector<SourceFile>* found, Failure* failure) {
  // Calls itself for each subfolder, with `names` and `relative` grown by one element: a.dll in
  // bin gives names {"bin", "a.dll"} and relative "bin/a.dll". Only files are added to `found`, so
  // an empty folder passes the checks but does not appear in the published tree.
  std::vector<platform::DirectoryEntry> entries;
  platform::Error error;
  if (!files.ListDirectory(folder, &entries, &error)) {
    *failure = ErrorFailure(folder, error);
    return false;
  }
  // A stable order, so the first refusal reported does not depend on the listing's order.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path < b.path; });
  for (const platform::DirectoryEntry& entry : entries) {
    platform::FileInfo info;
    // A listing may already carry the entry's information; the file system is asked only when it
    // does not.
    if (entry.info) {
      info = *entry.info;
    } else if (!files.GetFileInfo(entry.path, &info, &error)) {
      *failure = ErrorFailure(entry.path, error);
      return false;
    }
    const fs::path name = entry.path.filename();
    // The name goes through UTF-16 to UTF-8, and a failure of either step leaves `utf8` without a
    // value. The lists hold UTF-8 text, so such a name could not be written there.
    const std::optional<std::u16string> wide = platform::PathToUtf16(name);
    const std::optional<std::string> utf8 =
        wide ? platform::Utf16ToUtf8(*wide) : std::optional<std::string>();
    if (!utf8) {
      *failure = PathFailure(entry.path, "the name is not valid text (UTF-8 expected)");
      return false;
    }
    const std::string entry_relative = relative.empty() ? *utf8 : relative + "/" + *utf8;
    // Tested before the directory attribute, so an entry that has both is refused and not entered.
    // A link to a parent folder therefore cannot make the recursion endless.
    if ((info.attributes & platform::kAttributeReparsePoint) != 0) {
      *failure = PathFailure(entry.path, "is a link; a release holds plain files and folders");
      return false;
    }
    // An empty reason means the path is accepted. Folders pass through here as well, before they
    // are entered, so a bad folder name is reported for the folder itself and not for a file
    // inside it.
    if (const std::string why = WhyPathIsRefused(entry_relative); !why.empty()) {
      *failure = PathFailure(entry.path, "refused: \"" + entry_relative + "\" " + why);
      return false;
    }
    // A copy for each entry, because the siblings that follow still need `names` without this
    // entry's own name.
    std::vector<fs::path> entry_names = names;
    entry_names.push_back(name);
    if ((info.attributes & platform::kAttributeDirectory) != 0) {
      if (!CollectFiles(files, entry.path, entry_names, entry_relative, found, failure)) {
        return false;
      }
      continue;
    }
    // Whatever is neither a link nor a folder is taken as a file to publish.
    found->push_back({entry.path, std::move(entry_names), entry_relative});
  }
  return true;
}

// Changes only the bytes a to z; all others, those of multi-byte UTF-8 characters included, stay
// as they are, so the result remains valid UTF-8 with the same length.
std::string UpperAscii(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return upper;
}

// Paths that name one file on Windows, where letter case does not tell names apart.
bool CheckNoCaseTwins(const std::vector<SourceFile>& found, Failure* failure) {
  // Sorting by the folded path makes equal paths neighbours, so one pass over adjacent pairs finds
  // them: "bin/A.txt" and "Bin/a.txt" both become "BIN/A.TXT". The pointers refer into `found`,
  // which must not change while this list is in use; they give the message the original spelling.
  std::vector<std::pair<std::string, const SourceFile*>> folded;
  for (const SourceFile& file : found) folded.emplace_back(UpperAscii(file.relative), &file);
  std::sort(folded.begin(), folded.end());
  for (std::size_t i = 1; i < folded.size(); ++i) {
    if (folded[i].first == folded[i - 1].first) {
      *failure = {"\"" + folded[i - 1].second->relative + "\" and \"" +
                  folded[i].second->relative +
                  "\" differ only in letter case; on Windows they are one file"};
      return false;
    }
  }
  return true;
}

// True when `inner` is `outer` or lies below it (both absolute and normalised).
bool IsWithin(const fs::path& inner, const fs::path& outer) {
  // Compares whole path elements and not characters, so "/a/rel2" is not within "/a/rel", while
  // "/a/rel/out" is, because `outer` runs out first.
  auto outer_it = outer.begin();
  auto inner_it = inner.begin();
  for (; outer_it != outer.end(); ++outer_it, ++inner_it) {
    // "/a/rel/" ends in an empty element. This test has to come before the one for the end of
    // `inner`, or "/a/rel" would not count as within "/a/rel/".
    if (outer_it->empty() && std::next(outer_it) == outer.end()) return true;  // trailing '/'
    if (inner_it == inner.end() || *inner_it != *outer_it) return false;
  }
  return true;
}

// Makes `out` an empty folder of our own: created when absent, else it must be an empty folder.
bool PrepareOutFolder(platform::FileSystem& files, const fs::path& out, Failure* failure) {
  platform::FileInfo info;
  platform::Error error;
  if (!files.GetFileInfo(out, &info, &error)) {
    // Only "not found" leads to creating the folder. Any other error, such as denied access, says
    // nothing about whether something is there, so it is reported.
    if (error.code != platform::kErrorFileNotFound) {
      *failure = ErrorFailure(out, error);
      return false;
    }
    if (!files.MakeDirectory(out, &error)) {
      *failure = ErrorFailure(out, error);
      return false;
    }
    return true;
  }
  // A link is refused even if it leads to a folder, so the output lands at the very path that was
  // given.
  if ((info.attributes & platform::kAttributeReparsePoint) != 0 ||
      (info.attributes & platform::kAttributeDirectory) == 0) {
    *failure = PathFailure(out, "exists and is not a folder");
    return false;
  }
  std::vector<platform::DirectoryEntry> entries;
  if (!files.ListDirectory(out, &entries, &error)) {
    *failure = ErrorFailure(out, error);
    return false;
  }
  if (!entries.empty()) {
    // Sorted only for the message, so that the entry it names does not depend on the listing's
    // order.
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.path < b.path; });
    *failure = PathFailure(out, "the folder is not empty (it holds " +
                                    Display(entries.front().path.filename()) + ")");
    return false;
  }
  return true;
}

// A folder that is already there counts as success. Publish starts from an empty folder and asks
// for each spelling once, so this can arise where the file system takes "Bin" and "bin" for one
// folder.
bool MakeFolder(platform::FileSystem& files, const fs::path& folder, Failure* failure) {
  platform::Error error;
  if (files.MakeDirectory(folder, &error) || error.code == platform::kErrorAlreadyExists) {
    return true;
  }
  *failure = ErrorFailure(folder, error);
  return false;
}

// Copies one file to `target` (created new), hashing the bytes it writes, and gives the copy the
// source's modified time. The entry describes the copy: a source that changes while it is read
// is refused.
bool CopyFile(Services& services, const SourceFile& file, const fs::path& target,
              ReleaseFile* published, Failure* failure) {
  // On failure the partly written copy stays where it is; the caller stops, and RunMkupdate tells
  // the user that the output is incomplete.
  platform::Error error;
  // Other programs may go on using the source, even writing to it, while it is read. That is why
  // its size and time are compared before and after the copy.
  const std::unique_ptr<platform::File> source = services.files.OpenFile(
      file.source, platform::FileAccess::kRead, platform::FileDisposition::kOpenExisting,
      {.share = platform::kShareAll, .sequential_scan = true, .no_follow = true}, &error);
  if (!source) {
    *failure = ErrorFailure(file.source, error);
    return false;
  }
  // Taken from the open file and not from the earlier folder walk, so that it describes the very
  // file whose bytes are read below.
  platform::FileInfo before;
  if (!source->GetInfo(&before, &error)) {
    *failure = ErrorFailure(file.source, error);
    return false;
  }
  // kCreateNew makes an existing target an error, so two release files can never end up
  // overwriting each other.
  const std::unique_ptr<platform::File> copy = services.files.OpenFile(
      target, platform::FileAccess::kWrite, platform::FileDisposition::kCreateNew,
      {.share = platform::kShareNone, .sequential_scan = true, .no_follow = true}, &error);
  if (!copy) {
    *failure = ErrorFailure(target, error);
    return false;
  }
  const std::unique_ptr<platform::Sha256Hash> hash = services.hashes.NewSha256(&error);
  if (!hash) {
    *failure = PathFailure(file.source, "SHA-256: " + error.text);
    return false;
  }
  std::vector<std::uint8_t> buffer(64 * 1024);
  std::uint64_t total = 0;
  for (;;) {
    std::size_t read = 0;
    if (!source->Read(buffer, &read, &error)) {
      *failure = ErrorFailure(file.source, error);
      return false;
    }
    // A read of zero bytes marks the end of the file. An empty file gets here at once and is
    // published with size 0 and the hash of no data.
    if (read == 0) break;
    // Cut to the bytes just read, since the rest of the buffer may hold data of an earlier round:
    // a file of 100000 bytes can arrive as 65536 and then 34464.
    const std::span<const std::uint8_t> block(buffer.data(), read);
    // The hash and the copy take the same block from memory. Reading the source a second time for
    // the hash could describe other bytes than those written.
    if (!hash->Update(block, &error)) {
      *failure = PathFailure(file.source, "SHA-256: " + error.text);
      return false;
    }
    if (!platform::WriteAll(*copy, block, &error)) {
      *failure = ErrorFailure(target, error);
      return false;
    }
    total += read;
  }
  platform::Sha256Digest digest{};
  if (!hash->Finish(&digest, &error)) {
    *failure = PathFailure(file.source, "SHA-256: " + error.text);
    return false;
  }
  platform::FileInfo after;
  if (!source->GetInfo(&after, &error)) {
    *failure = ErrorFailure(file.source, error);
    return false;
  }
  // `total` differs if the file grew or shrank before its end was reached: 100 bytes at first but
  // 120 read. The second size shows a change after that, and the time can reveal a rewrite that
  // kept the length.
  if (total != before.size || after.size != before.size ||
      after.last_write_time != before.last_write_time) {
    *failure = PathFailure(file.source, "changed while it was copied; publish again");
    return false;
  }
  // The time is set after the last write, because writing would move it again. Flush and Close are
  // checked since a write error may only surface there, and the entry is filled in only once all
  // three succeeded.
  if (!copy->SetLastWriteTime(before.last_write_time, &error) || !copy->Flush(&error) ||
      !copy->Close(&error)) {
    *failure = ErrorFailure(target, error);
    return false;
  }
  *published = {file.relative, platform::DigestToHex(digest, /*upper_case=*/true), total,
                before.last_write_time};
  return true;
}

// Creates the file through tools::WriteNewFile and words its error for the user.
bool WriteNewFile(platform::FileSystem& files, const fs::path& path, std::string_view text,
                  Failure* failure) {
  platform::Error error;
  if (tools::WriteNewFile(files, path, text, &error)) return true;
  *failure = ErrorFailure(path, error);
  return false;
}

// `release` and `out` are set only when ParseArguments returns 0. `token` changes as soon as its
// option is read, and a later --token replaces an earlier one.
struct Arguments {
  fs::path release;
  fs::path out;
  std::string token{kDefaultToken};
};

// 0 to go on, -1 when the help or the version was printed, else the exit code of a usage error
// (already printed).
int ParseArguments(std::span<const std::string> args, Arguments* parsed, std::ostream& out,
                   std::ostream& err) {
  // Arguments are handled from left to right and the first decisive one wins: "rel --help" prints
  // the help although OUT_DIR is missing, while "--bogus --help" is a usage error.
  std::vector<std::string> positional;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") {
      out << kUsage;
      return -1;
    }
    if (arg == "--version") {
      out << tools::VersionText("mkupdate");
      return -1;
    }
    if (arg == "--token") {
      if (i + 1 == args.size()) {
        err << "mkupdate: --token needs a value\n" << kUsage;
        return kExitUsage;
      }
      // The next argument is the value whatever it looks like: in "--token --help" the word --help
      // is judged as a token and prints no help.
      parsed->token = args[++i];
      if (!IsValidToken(parsed->token)) {
        err << "mkupdate: bad token \"" << parsed->token
            << "\": 1 to 64 printable ASCII characters without , / \\ or space\n";
        return kExitUsage;
      }
      continue;
    }
    // A lone "-" passes as a folder name. A folder whose name starts with a hyphen has to be
    // written with a path in front, such as "./-rel".
    if (arg.starts_with("-") && arg.size() > 1) {
      err << "mkupdate: unknown option \"" << arg << "\"\n" << kUsage;
      return kExitUsage;
    }
    positional.push_back(arg);
  }
  // What is wrong comes first, then the usage.
  if (positional.size() < 2) {
    err << "mkupdate: " << (positional.empty() ? "RELEASE_DIR and OUT_DIR are" : "OUT_DIR is")
        << " missing\n"
        << kUsage;
    return kExitUsage;
  }
  if (positional.size() > 2) {
    err << "mkupdate: one RELEASE_DIR and one OUT_DIR only (got \"" << positional[2] << "\" too)\n"
        << kUsage;
    return kExitUsage;
  }
  // An empty argument does not start with "-", so it was collected as a folder name; a script with
  // an unset variable in quotes can produce one.
  if (positional[0].empty() || positional[1].empty()) {
    err << "mkupdate: a folder's name cannot be empty\n" << kUsage;
    return kExitUsage;
  }
  // Command-line text is UTF-8; PathFromUtf16 makes the native form on either platform.
  const std::optional<std::u16string> release = platform::Utf8ToUtf16(positional[0]);
  const std::optional<std::u16string> out_dir = platform::Utf8ToUtf16(positional[1]);
  // A failed conversion leaves no value at either step, so the one test below covers bad UTF-8 and
  // a path that cannot be formed.
  const std::optional<fs::path> release_path =
      release ? platform::PathFromUtf16(*release) : std::nullopt;
  const std::optional<fs::path> out_path =
      out_dir ? platform::PathFromUtf16(*out_dir) : std::nullopt;
  if (!release_path || !out_path) {
    err << "mkupdate: the folder names must be UTF-8 text\n";
    return kExitUsage;
  }
  parsed->release = *release_path;
  parsed->out = *out_path;
  return 0;
}

// `*out_started` is set once OUT_DIR was made ready: a failure after that leaves it incomplete.
int Publish(const Arguments& arguments, Services& services, std::ostream& out, Failure* failure,
            bool* out_started) {
  platform::FileSystem& files = services.files;
  platform::FileInfo info;
  platform::Error error;
  if (!files.GetFileInfo(arguments.release, &info, &error)) {
    *failure = ErrorFailure(arguments.release, error);
    return kExitFailed;
  }
  if ((info.attributes & platform::kAttributeDirectory) == 0) {
    *failure = ErrorFailure(arguments.release, {platform::kErrorDirectory, "not a folder"});
    return kExitFailed;
  }
  // The full paths serve only the comparison below, as IsWithin needs absolute ones. The work and
  // the messages use the paths as the user typed them.
  fs::path release_full;
  fs::path out_full;
  if (!files.GetFullPath(arguments.release, &release_full, &error)) {
    *failure = ErrorFailure(arguments.release, error);
    return kExitFailed;
  }
  if (!files.GetFullPath(arguments.out, &out_full, &error)) {
    *failure = ErrorFailure(arguments.out, error);
    return kExitFailed;
  }
  // Output inside the release would be collected as part of it at the next run. The same folder
  // for both is refused here too, since IsWithin counts equal paths.
  if (IsWithin(out_full, release_full)) {
    *failure = PathFailure(arguments.out, "lies inside the release folder " +
                                              Display(arguments.release));
    return kExitFailed;
  }

  // The complete list is built and checked before anything is written, so a bad name deep in the
  // tree is found before the first copy.
  std::vector<SourceFile> found;
  if (!CollectFiles(files, arguments.release, {}, "", &found, failure) ||
      !CheckNoCaseTwins(found, failure)) {
    return kExitFailed;
  }
  // The whole relative path is compared, so "bin/Relaymain.exe" does not count, while
  // "relaymain.EXE" at the top does.
  const bool has_second_stage = std::any_of(found.begin(), found.end(), [](const auto& file) {
    return platform::EqualsIgnoringAsciiCase(file.relative, kSecondStageName);
  });
  if (!has_second_stage) {
    *failure = PathFailure(arguments.release, "holds no Relaymain.exe at its top; the updater "
                                              "refuses a release without it");
    return kExitFailed;
  }
  // Sets the order of the published list: by the bytes of the whole path. The folder walk gives
  // another order: it enters folder "a" before it takes file "a.txt", but "a.txt" sorts before
  // "a/z.txt" because '.' is less than '/'.
  std::sort(found.begin(), found.end(),
            [](const auto& a, const auto& b) { return a.relative < b.relative; });

  // The first step that may write. Refusals above it leave OUT_DIR untouched and `*out_started`
  // false.
  if (!PrepareOutFolder(files, arguments.out, failure)) return kExitFailed;
  *out_started = true;
  const fs::path data = arguments.out / fs::path(kDataFolderName);
  if (!MakeFolder(files, data, failure)) return kExitFailed;
  std::vector<ReleaseFile> published;
  std::set<fs::path> made_folders;
  for (const SourceFile& file : found) {
    fs::path target = data;
    // Visits every element but the last, which is the file, and so makes parents before children:
    // {"bin", "x64", "a.dll"} asks for data/bin, then data/bin/x64. The native names are used,
    // which spares a conversion back from UTF-8.
    for (std::size_t i = 0; i + 1 < file.names.size(); ++i) {
      target /= file.names[i];
      // insert reports true only for a folder not seen before, so a second file in the same folder
      // makes no further call.
      if (made_folders.insert(target).second && !MakeFolder(files, target, failure)) {
        return kExitFailed;
      }
    }
    target /= file.names.back();
    ReleaseFile entry;
    if (!CopyFile(services, file, target, &entry, failure)) return kExitFailed;
    out << entry.sha256 << "  " << entry.size << "  " << entry.path << "\n";
    published.push_back(std::move(entry));
  }

  // Built from the entries CopyFile returned, so sizes, hashes and times are those of the copies.
  // `published` keeps the sorted order of `found`.
  const std::string files_list = FormatFilesList(published, arguments.token);
  platform::Sha256Digest digest{};
  // Hashes the text in memory that is written next, so the header's hash belongs to exactly that
  // list.
  if (!platform::Sha256OfBytes(services.hashes, platform::AsBytes(files_list), &digest, &error)) {
    *failure = {"SHA-256: " + error.text};
    return kExitFailed;
  }
  const std::string files_sha256 = platform::DigestToHex(digest, /*upper_case=*/true);
  // The || stops at the first failure, so the header comes last and is never written without the
  // list it counts and hashes.
  if (!WriteNewFile(files, arguments.out / fs::path(kFilesListName), files_list, failure) ||
      !WriteNewFile(files, arguments.out / fs::path(kHeaderListName),
                    FormatHeaderList(arguments.token, published.size(), files_sha256), failure)) {
    return kExitFailed;
  }
  // The hint repeats the token because devserver resolves downloads only under tokens it hands
  // out, and the lists were made for this one.
  out << "published " << published.size() << (published.size() == 1 ? " file" : " files")
      << " to " << Display(arguments.out) << " under token " << arguments.token << "\n"
      << "serve it with: devserver --root " << Display(arguments.out) << " --token "
      << arguments.token << " --cert CERT --key KEY\n";
  return kExitOk;
}

}  // namespace

int RunMkupdate(std::span<const std::string> args, Services& services, std::ostream& out,
                std::ostream& err) {
  // The signing commands; without a command word, a release is published.
  const tools::Command commands[] = {
      {"keygen", kKeygenUsage,
       [&](std::span<const std::string> rest) { return RunKeygen(rest, services, out, err); }},
      {"sign", kSignUsage,
       [&](std::span<const std::string> rest) { return RunSign(rest, services, out, err); }}};
  // Only the first argument is compared, and it must match exactly. A release folder that is
  // itself called "sign" can be given as "./sign".
  if (!args.empty() && std::any_of(std::begin(commands), std::end(commands),
                                   [&](const tools::Command& c) { return c.name == args[0]; })) {
    return tools::RunCommand("mkupdate", kUsage, commands, args, out, err);
  }
  Arguments arguments;
  const int parsed = ParseArguments(args, &arguments, out, err);
  // -1 means the help or the version was printed, which is a success for the caller; a positive
  // value is the exit code of an error already reported.
  if (parsed < 0) return kExitOk;
  if (parsed != 0) return parsed;
  Failure failure;
  bool out_started = false;
  const int result = Publish(arguments, services, out, &failure, &out_started);
  if (result != kExitOk) {
    err << "mkupdate: " << failure.text << "\n";
    // Without this flag a refusal made before any output would also tell the user to remove the
    // folder. The advice matters because PrepareOutFolder turns down a folder that still holds
    // anything.
    if (out_started) {
      err << "mkupdate: " << Display(arguments.out)
          << " is incomplete and holds no update lists; remove it before publishing again\n";
    }
  }
  return result;
}

}  // namespace mkupdate

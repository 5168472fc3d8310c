/*
 * Both functions go through the given `platform::FileSystem` and hold the file in a `unique_ptr`,
 * which releases it on each return path. Reading moves 64 KiB blocks into the caller's string
 * until a read yields nothing; writing is one chain of calls that stops at the first failure.
 */
#include "tools/common/whole_file.h"

#include <memory>
#include <vector>

#include "platform/text.h"

namespace tools {

bool ReadWholeFile(platform::FileSystem& files, const std::filesystem::path& path,
                   std::uint64_t limit, std::string* text, std::string* failure) {
  const std::string name = platform::PathToDisplayText(path);
  platform::Error error;
  const std::unique_ptr<platform::File> file =
      files.OpenFile(path, platform::FileAccess::kRead, platform::FileDisposition::kOpenExisting,
                     {.share = platform::kShareAll, .sequential_scan = true}, &error);
  if (!file) {
    *failure = name + ": " + platform::OpenFailureReason(files, path, error);
    return false;
  }
  std::vector<std::uint8_t> block(64 * 1024);
  for (;;) {
    std::size_t read = 0;
    if (!file->Read(block, &read, &error)) {
      *failure = name + ": " + platform::ErrorReason(error);
      return false;
    }
    if (read == 0) return true;
    text->append(reinterpret_cast<const char*>(block.data()), read);
    // Checked after the append, so on failure `*text` keeps what was read so far. Bytes `*text`
    // held before the call count towards `limit` too.
    if (text->size() > limit) {
      *failure = name + ": larger than " + std::to_string(limit) + " bytes";
      return false;
    }
  }
}

bool WriteNewFile(platform::FileSystem& files, const std::filesystem::path& path,
                  std::string_view text, platform::Error* error) {
  const std::unique_ptr<platform::File> file =
      files.OpenFile(path, platform::FileAccess::kWrite, platform::FileDisposition::kCreateNew,
                     {.share = platform::kShareNone, .no_follow = true}, error);
  // `&&` stops at the first failing step, so a later call does not overwrite its error.
  return file && platform::WriteAll(*file, platform::AsBytes(text), error) && file->Flush(error) &&
         file->Close(error);
}

}  // namespace tools

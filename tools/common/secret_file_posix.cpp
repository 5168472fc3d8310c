/*
 * Carries one flag, ok, through mode, write, fsync and close, so the first failure is the one
 * reported and a later success can't hide it.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/error_posix.h"
#include "tools/common/secret_file.h"

namespace tools {

bool CreateOwnerOnlyFile(const std::filesystem::path& path, std::string_view bytes,
                         platform::Error* error) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  // Returning here skips the unlink below, so a file that already stood at the path survives.
  if (fd < 0) return platform::internal::FailFromErrno(error, "open", errno);
  // The umask can only take bits away; this puts back exactly owner read and write.
  bool ok = ::fchmod(fd, 0600) == 0 || platform::internal::FailFromErrno(error, "fchmod", errno);
  for (std::size_t done = 0; ok && done < bytes.size();) {
    const ssize_t written = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      ok = platform::internal::FailFromErrno(error, "write", written < 0 ? errno : EIO);
      break;
    }
    // A write may be partial: if 60 of 100 bytes go out, the next call starts at offset 60 and
    // asks for 40.
    done += static_cast<std::size_t>(written);
  }
  if (ok && ::fsync(fd) != 0) ok = platform::internal::FailFromErrno(error, "fsync", errno);
  if (::close(fd) != 0 && ok) ok = platform::internal::FailFromErrno(error, "close", errno);
  if (!ok) ::unlink(path.c_str());
  return ok;
}

}  // namespace tools

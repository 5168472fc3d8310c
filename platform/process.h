// Processes: machine-wide named locks (Windows named mutexes), process start, the running
// module's path and the thread's last error.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "platform/error.h"

namespace platform {

// A held machine-wide named lock. Destroying it releases the lock. A process that ends, however it
// ends, releases the locks it held.
class NamedLock {
 public:
  virtual ~NamedLock() = default;
};

// Thread-safe. A named lock is machine-wide: every process of every user that names it means the
// same lock, and the system drops a lock when its holder ends, killed or not. On POSIX a name
// that another user took first is never taken (kErrorAccessDenied), and a name that something
// other than a lock stands under is no lock (kErrorInvalidHandle, as Windows reports a name taken
// by another kind of object); process_posix.cpp says how the names map onto files.
class ProcessServices {
 public:
  virtual ~ProcessServices() = default;

  // Creates and takes the named lock (CreateMutex, not initially owned, taken while the handle
  // lives). Windows creates the mutex with a DACL that grants only Administrators and SYSTEM.
  // When a lawful holder, in this or another process, has the name: null and kErrorAlreadyExists,
  // the only failure with that code; lawful is a mutex owned by Administrators, SYSTEM or the
  // owner this process gives its own objects on Windows (not an unelevated process of the same
  // account, whose objects the user owns), a lock held on a file of the caller or root on POSIX. A
  // name that someone else took first, which this caller must not trust, fails with
  // kErrorAccessDenied (another user's mutex or lock file) or kErrorInvalidHandle (another kind of
  // object; POSIX: a link, folder or FIFO). An empty or over-long name: kErrorInvalidParameter.
  [[nodiscard]] virtual std::unique_ptr<NamedLock> CreateNamedLock(std::u16string_view name,
                                                                   Error* error) = 0;
  // Whether a holder has the named lock now (OpenMutex without creating). Takes nothing and
  // leaves no trace a later CreateNamedLock could trip over. Any holder counts, whoever it is: a
  // mutex of that name on Windows (one the caller may not open too), a lock held on the name's
  // file, any user's, on POSIX. `*exists` is false when nobody holds it, and when the name is
  // taken by something no holder could hold (another kind of object; a link, folder or FIFO).
  // Fails only when the platform cannot tell, for example kErrorAccessDenied when the caller may
  // not open another user's lock file (POSIX).
  [[nodiscard]] virtual bool NamedLockExists(std::u16string_view name, bool* exists,
                                             Error* error) = 0;
  // Takes the lock that is the file `path` itself (created when absent) for as long as the
  // returned object lives: Windows holds it open without sharing, POSIX holds an open-file-
  // description write lock on it. In a folder that only administrators can write, such as the
  // installation's program folder, no ordinary user can take it or put anything in its way. While
  // another holder has it: null and kErrorAlreadyExists; a link at `path` is refused.
  [[nodiscard]] virtual std::unique_ptr<NamedLock> CreateFileLock(const std::filesystem::path& path,
                                                                  Error* error) = 0;

  // Starts `executable` (an absolute path, run as it is: no shell, no search path) with the
  // command line consisting of the path alone (argv[0] = the path), this process's environment,
  // no inherited handles (POSIX: descriptors 3 and up are closed in the child) and
  // `current_directory` as its current directory. Does not wait. Fails when the process cannot be
  // created, including when the file cannot be executed or the directory cannot be entered.
  // `process_id` (optional) receives the new process's id. POSIX: the caller is the child's
  // parent; a long-lived caller that never waits leaves a zombie entry until it exits.
  [[nodiscard]] virtual bool StartProcess(const std::filesystem::path& executable,
                                          const std::filesystem::path& current_directory,
                                          std::int64_t* process_id, Error* error) = 0;

  // The full path of the running executable (Windows: the process's image name in Win32 form,
  // QueryFullProcessImageNameW with a buffer that grows up to 32,768 characters).
  [[nodiscard]] virtual bool GetModulePath(std::filesystem::path* path, Error* error) = 0;

  // The calling thread's last platform error in the Windows code space (GetLastError; POSIX:
  // the code of the thread's last failed platform call, see NoteLastError).
  [[nodiscard]] virtual std::uint32_t LastError() = 0;
};

// The process's real services (static lifetime).
ProcessServices& SystemProcessServices();

// For a program that runs elevated, called first thing: DLLs loaded later (by COM or a system
// DLL) come from System32 only, never from the program's or the current folder
// (SetDefaultDllDirectories), and junctions and other redirections that a non-administrator made
// are not followed (the redirection trust policy of Windows 10 22H2 and 11). Each is taken where
// the running Windows has it and skipped elsewhere (Windows 7 has the first only with an update,
// and lacks the second). POSIX has neither and does nothing.
void HardenElevatedProcess();

}  // namespace platform

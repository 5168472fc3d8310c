// A scripted ProcessServices: a fixed module path, in-process named locks and recorded starts.
#pragma once

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/process.h"

namespace platform::testing {

// Locks live in two sets, `held` by name and `held_files` by path: creating a lock inserts its
// key, destroying the returned object erases it, and a key already present means the lock is
// taken. The locks refer back to these sets, so the fake must outlive them.
class FakeProcessServices : public platform::ProcessServices {
 public:
  class Lock : public platform::NamedLock {
   public:
    Lock(FakeProcessServices& owner, std::u16string name) : owner_(owner), name_(std::move(name)) {}
    ~Lock() override {
      // The name becomes free again and its release is recorded in order, so a test can check when
      // a lock was let go.
      owner_.held.erase(name_);
      owner_.released.push_back(name_);
    }

   private:
    FakeProcessServices& owner_;
    std::u16string name_;
  };

  std::unique_ptr<platform::NamedLock> CreateNamedLock(std::u16string_view name,
                                                       platform::Error* error) override {
    // Checked before the insertion, so a scripted failure leaves the name free.
    if (create_lock_failure != 0) {
      FailCall(error, "CreateMutexW", create_lock_failure, "refused");
      return nullptr;
    }
    // insert() tests and takes the name in one step; `second` is false when it was already there.
    if (!held.insert(std::u16string(name)).second) {
      FailCall(error, "CreateMutexW", kErrorAlreadyExists, "already exists");
      return nullptr;
    }
    return std::make_unique<Lock>(*this, std::u16string(name));
  }

  bool NamedLockExists(std::u16string_view name, bool* exists, platform::Error*) override {
    *exists = held.contains(std::u16string(name));
    return true;
  }

  std::unique_ptr<platform::NamedLock> CreateFileLock(const std::filesystem::path& path,
                                                      platform::Error* error) override {
    // Paths are compared as written, without touching the disk: "a/b" and "a/./b" are two
    // different locks.
    if (!held_files.insert(path).second) {
      FailCall(error, "CreateFileW", kErrorAlreadyExists, "held");
      return nullptr;
    }
    class FileLock : public platform::NamedLock {
     public:
      FileLock(std::set<std::filesystem::path>& held, std::filesystem::path path)
          : held_(held), path_(std::move(path)) {}
      // Frees the path only; unlike a named lock, it adds nothing to `released`.
      ~FileLock() override { held_.erase(path_); }

     private:
      std::set<std::filesystem::path>& held_;
      std::filesystem::path path_;
    };
    return std::make_unique<FileLock>(held_files, path);
  }

  bool StartProcess(const std::filesystem::path& executable,
                    const std::filesystem::path& current_directory, std::int64_t* process_id,
                    platform::Error* error) override {
    // Recorded before the failure check, so `started` holds refused attempts too.
    started.push_back({executable, current_directory});
    if (fail_start) {
      // The only place that sets `last_error`; the other failures report through `error` alone,
      // and a later success does not clear it.
      last_error = platform::kErrorAccessDenied;
      return FailCall(error, "CreateProcessW", kErrorAccessDenied, "Access is denied.");
    }
    // The process id is optional: callers that don't need it pass null.
    if (process_id != nullptr) *process_id = 4242;
    return true;
  }

  bool GetModulePath(std::filesystem::path* path, platform::Error* error) override {
    if (fail_module_path) {
      return FailCall(error, "GetModuleFileNameW", 122, "The buffer is too small.");
    }
    *path = module_path;
    return true;
  }

  std::uint32_t LastError() override { return last_error; }

  struct Start {
    std::filesystem::path executable;
    std::filesystem::path current_directory;
  };

  std::filesystem::path module_path;
  bool fail_module_path = false;
  std::uint32_t create_lock_failure = 0;  // CreateNamedLock fails with this code when set
  bool fail_start = false;
  std::uint32_t last_error = 0;
  std::set<std::u16string> held;
  std::set<std::filesystem::path> held_files;  // CreateFileLock's
  std::vector<std::u16string> released;
  std::vector<Start> started;
};

}  // namespace platform::testing

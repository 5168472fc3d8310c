// Mounts over a test's folder (read-only, a small disk) for the end-to-end tests' disk faults.
#pragma once

#include <sys/mount.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

namespace e2e {

// A mount over a test's folder, undone when the object ends. mounted() is false where the system
// refuses (no privilege).
class TestMount {
 public:
  // `folder` itself, read-only for everyone, root included.
  static std::unique_ptr<TestMount> ReadOnly(const std::filesystem::path& folder) {
    auto mount = std::unique_ptr<TestMount>(new TestMount(folder));
    mount->mounted_ = ::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) == 0;
    if (mount->mounted_ &&
        ::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
      mount->Undo();
    }
    return mount;
  }

  // An empty disk of `bytes` (in whole pages of 4096 bytes) on `folder`: a write past it fails
  // with ENOSPC.
  static std::unique_ptr<TestMount> SmallDisk(const std::filesystem::path& folder,
                                              std::uint64_t bytes) {
    auto mount = std::unique_ptr<TestMount>(new TestMount(folder));
    const std::string options = "size=" + std::to_string(bytes);
    mount->mounted_ = ::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) == 0;
    return mount;
  }

  ~TestMount() { Undo(); }
  TestMount(const TestMount&) = delete;
  TestMount& operator=(const TestMount&) = delete;

  bool mounted() const { return mounted_; }

 private:
  explicit TestMount(std::filesystem::path folder) : folder_(std::move(folder)) {}

  void Undo() {
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
    mounted_ = false;
  }

  std::filesystem::path folder_;
  bool mounted_ = false;
};

}  // namespace e2e

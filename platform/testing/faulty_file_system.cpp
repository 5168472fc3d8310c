/*
 * Passes each file call through one pipeline: the call is described in a FileCall, logged, shown
 * to the checks, made on the target, and then shown to the actions, which decide the result. Calls
 * on the file system, on a held folder and on an open file all end in Pass; they differ in how the
 * FileCall is filled in and which object the call goes to. Opened and Held wrap what the target
 * opens, so that later calls on it come back to the same owner. One mutex guards the log and the
 * open-file counts.
 */
#include "platform/testing/faulty_file_system.h"

#include <algorithm>
#include <utility>

namespace platform::testing {

// An open file whose calls pass through the owner's checks and actions.
class FaultyFileSystem::FaultyFile final : public File {
 public:
  FaultyFile(std::unique_ptr<File> target, FaultyFileSystem& owner, const FileCall& opened)
      : target_(std::move(target)), owner_(owner), opened_(opened) {
    std::lock_guard lock(owner_.mutex_);
    // The count goes up inside std::max, so this file is part of the peak: with 2 open and a peak
    // of 2, both become 3, while a peak of 5 stays 5.
    owner_.most_open_files_ = std::max(owner_.most_open_files_, ++owner_.open_files_);
  }
  // The count falls when the handle is destroyed, whether or not Close was called. This takes the
  // owner's lock, which is why the owner must still exist here.
  ~FaultyFile() override {
    std::lock_guard lock(owner_.mutex_);
    --owner_.open_files_;
  }

  // The target gets at most call.size bytes of the buffer, and that size is read after the checks
  // ran. With a 100-byte buffer and a check that lowers size to 10, the target sees 10 bytes of
  // room; if it fills them, the next Read reports offset 10.
  bool Read(std::span<std::uint8_t> buffer, std::size_t* read, Error* error) override {
    FileCall call = Call(FileOp::kRead);
    call.size = buffer.size();
    // A running total, not a position in the file: Rewind does not reset it, so a read after a
    // rewind goes on counting.
    call.offset = read_;
    *read = 0;
    return owner_.Pass(call, error, [&] {
      // std::min keeps the span within the buffer even when a check raises size, since first()
      // with a count beyond the span is undefined behaviour.
      const bool ok = target_->Read(buffer.first(std::min(call.size, buffer.size())), read, error);
      read_ += *read;
      call.read = buffer.first(*read);
      return ok;
    });
  }
  // Works as Read does, with a total of its own. Lowering size from 8 to 3 makes a short write:
  // the target is offered the first 3 bytes only.
  bool Write(std::span<const std::uint8_t> data, std::size_t* written, Error* error) override {
    FileCall call = Call(FileOp::kWrite);
    call.size = data.size();
    call.offset = written_;
    *written = 0;
    return owner_.Pass(call, error, [&] {
      const bool ok = target_->Write(data.first(std::min(call.size, data.size())), written, error);
      written_ += *written;
      call.written = data.first(*written);
      return ok;
    });
  }
  bool Flush(Error* error) override {
    FileCall call = Call(FileOp::kFlush);
    return owner_.Pass(call, error, [&] { return target_->Flush(error); });
  }
  bool GetSize(std::uint64_t* size, Error* error) override {
    FileCall call = Call(FileOp::kGetSize);
    return owner_.Pass(call, error, [&] { return target_->GetSize(size, error); });
  }
  bool GetInfo(FileInfo* info, Error* error) override {
    FileCall call = Call(FileOp::kGetInfo);
    call.info = info;
    return owner_.Pass(call, error, [&] { return target_->GetInfo(info, error); });
  }
  bool SetAttributes(std::uint32_t attributes, Error* error) override {
    FileCall call = Call(FileOp::kSetAttributes);
    call.attributes = attributes;
    return owner_.Pass(call, error, [&] { return target_->SetAttributes(attributes, error); });
  }
  bool SetLastWriteTime(FileTime time, Error* error) override {
    FileCall call = Call(FileOp::kSetLastWriteTime);
    return owner_.Pass(call, error, [&] { return target_->SetLastWriteTime(time, error); });
  }
  bool Rewind(Error* error) override {
    FileCall call = Call(FileOp::kRewind);
    return owner_.Pass(call, error, [&] { return target_->Rewind(error); });
  }
  bool Close(Error* error) override {
    FileCall call = Call(FileOp::kClose);
    return owner_.Pass(call, error, [&] { return target_->Close(error); });
  }

 private:
  // Starts from a copy of the call that opened the file, so a check on a Read or Close can still
  // match its path, access and share mode.
  FileCall Call(FileOp op) const {
    FileCall call = opened_;
    call.op = op;
    call.via = FileVia::kFile;
    return call;
  }

  std::unique_ptr<File> target_;
  FaultyFileSystem& owner_;
  const FileCall opened_;
  std::uint64_t read_ = 0;
  std::uint64_t written_ = 0;
};

// A held folder whose calls, and those of the files and folders opened through it, pass through
// the owner's checks and actions.
class FaultyFileSystem::Folder final : public Directory {
 public:
  Folder(std::unique_ptr<Directory> target, FaultyFileSystem& owner, std::filesystem::path path)
      : target_(std::move(target)), owner_(owner), path_(std::move(path)) {}

  bool GetInfo(FileInfo* info, Error* error) override {
    FileCall call = Call(FileOp::kGetInfo, {}, FileVia::kFolder);
    call.info = info;
    return owner_.Pass(call, error, [&] { return target_->GetInfo(info, error); });
  }
  bool SetAttributes(std::uint32_t attributes, Error* error) override {
    FileCall call = Call(FileOp::kSetAttributes, {}, FileVia::kFolder);
    call.attributes = attributes;
    return owner_.Pass(call, error, [&] { return target_->SetAttributes(attributes, error); });
  }
  bool List(std::vector<DirectoryEntry>* entries, Error* error) override {
    FileCall call = Call(FileOp::kList, {}, FileVia::kFolder);
    call.entries = entries;
    return owner_.Pass(call, error, [&] { return target_->List(entries, error); });
  }
  bool GetEntryInfo(const std::filesystem::path& name, FileInfo* info, Error* error) override {
    FileCall call = Call(FileOp::kGetInfo, name);
    call.info = info;
    return owner_.Pass(call, error, [&] { return target_->GetEntryInfo(name, info, error); });
  }
  // Checks see access, disposition and share, but the target is given the original arguments:
  // editing these fields does not change how the file is opened.
  std::unique_ptr<File> OpenFile(const std::filesystem::path& name, FileAccess access,
                                 FileDisposition disposition, const FileOpenOptions& options,
                                 Error* error) override {
    FileCall call = Call(FileOp::kOpenFile, name);
    call.access = access;
    call.disposition = disposition;
    call.share = options.share;
    return owner_.Opened(
        call, error, [&] { return target_->OpenFile(name, access, disposition, options, error); });
  }
  bool RemoveFile(const std::filesystem::path& name, Error* error) override {
    FileCall call = Call(FileOp::kRemoveFile, name);
    return owner_.Pass(call, error, [&] { return target_->RemoveFile(name, error); });
  }
  // Logged as kRemoveFile, like RemoveFile. The expected size and time are left out of the call,
  // so call.size stays 0.
  bool RemoveUnchangedFile(const std::filesystem::path& name, std::uint64_t size,
                           FileTime last_write_time, Error* error) override {
    FileCall call = Call(FileOp::kRemoveFile, name);
    return owner_.Pass(call, error, [&] {
      return target_->RemoveUnchangedFile(name, size, last_write_time, error);
    });
  }
  std::unique_ptr<Directory> OpenDirectory(const std::filesystem::path& name,
                                           Error* error) override {
    FileCall call = Call(FileOp::kOpenDirectory, name);
    return owner_.Held(call, error, [&] { return target_->OpenDirectory(name, error); });
  }
  bool MakeDirectory(const std::filesystem::path& name, Error* error) override {
    FileCall call = Call(FileOp::kMakeDirectory, name);
    return owner_.Pass(call, error, [&] { return target_->MakeDirectory(name, error); });
  }
  bool RemoveEmptyDirectory(const std::filesystem::path& name, Error* error) override {
    FileCall call = Call(FileOp::kRemoveDirectory, name);
    return owner_.Pass(call, error, [&] { return target_->RemoveEmptyDirectory(name, error); });
  }
  // A destination held through this file system is handed on as the folder it holds.
  bool RenameFile(const std::filesystem::path& name, Directory& to,
                  const std::filesystem::path& to_name, Error* error) override {
    // The cast matches by type alone, so a folder held through another FaultyFileSystem is
    // unwrapped as well, though only this owner's checks, actions and log see the call.
    auto* held = dynamic_cast<Folder*>(&to);
    FileCall call = Call(FileOp::kRename, name);
    // With a destination held as "out" and to_name "x" this is out/x. The path of any other
    // directory is not known here, so the call shows the bare name.
    call.to = held != nullptr ? held->path_ / to_name : to_name;
    Directory& destination = held != nullptr ? *held->target_ : to;
    return owner_.Pass(call, error,
                       [&] { return target_->RenameFile(name, destination, to_name, error); });
  }

 private:
  FileCall Call(FileOp op, const std::filesystem::path& name, FileVia via = FileVia::kInFolder) {
    FileCall call;
    call.op = op;
    call.via = via;
    // Joining an empty name would add a trailing separator, turning "a" into "a/", which compares
    // unequal to the path the folder was opened with.
    call.path = name.empty() ? path_ : path_ / name;
    return call;
  }

  std::unique_ptr<Directory> target_;
  FaultyFileSystem& owner_;
  const std::filesystem::path path_;
};

namespace {

FileCall PathCall(FileOp op, const std::filesystem::path& path) {
  FileCall call;
  call.op = op;
  call.path = path;
  return call;
}

}  // namespace

void FaultyFileSystem::Fail(std::function<bool(const FileCall&)> matches, std::uint32_t code,
                            std::string text) {
  Before(
      [matches = std::move(matches), code, text = std::move(text)](FileCall& call, Error* error) {
        // True lets an unmatched call go on; for a matched one, platform::Fail has to return false
        // to stop it. The qualified name is needed because plain Fail would find this class's own
        // member.
        return !matches(call) || platform::Fail(error, code, text);
      });
}

// Calls that a check failed are counted too, since Pass logs a call before the checks run.
int FaultyFileSystem::Count(FileOp op) const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(
      std::count_if(calls_.begin(), calls_.end(), [op](const FileCall& c) { return c.op == op; }));
}

std::vector<unsigned> FaultyFileSystem::ReadShares() const {
  std::lock_guard lock(mutex_);
  std::vector<unsigned> shares;
  for (const FileCall& call : calls_) {
    if (call.op == FileOp::kOpenFile && call.access == FileAccess::kRead) {
      shares.push_back(call.share);
    }
  }
  return shares;
}

void FaultyFileSystem::ClearCalls() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

int FaultyFileSystem::TakeMostOpenFiles() {
  std::lock_guard lock(mutex_);
  // The next peak starts from the files still open, not from 0: with a peak of 3 and 1 file open,
  // this returns 3 and the new peak is 1.
  return std::exchange(most_open_files_, open_files_);
}

bool FaultyFileSystem::Pass(FileCall& call, Error* error, const std::function<bool()>& forward) {
  {
    std::lock_guard lock(mutex_);
    // Copied before the checks, so the log holds the call as the caller made it: a size that a
    // check lowers from 100 to 10 stays 100 here.
    calls_.push_back(call);
    calls_.back().read = {};
    calls_.back().written = {};
    // These pointers lead to the caller's objects, which may be gone by the time a test reads the
    // log.
    calls_.back().entries = nullptr;
    calls_.back().info = nullptr;
  }
  // The lock has been given up by now: std::mutex is not recursive, so a check that calls Count
  // would otherwise deadlock. The list itself is walked without a lock, so nothing may be added to
  // it while calls run.
  for (const Check& check : checks_) {
    if (!check(call, error)) return false;
  }
  bool ok = forward();
  // Actions also run after the target failed, and each gets the result the one before returned, so
  // the last one decides. None run when a check failed the call.
  for (const Action& action : actions_) ok = action(call, ok, error);
  return ok;
}

std::unique_ptr<File> FaultyFileSystem::Opened(FileCall& call, Error* error,
                                               const std::function<std::unique_ptr<File>()>& open) {
  std::unique_ptr<File> file;
  // Both tests are needed. An action can turn a failed open into true, which leaves no file to
  // wrap. It can also turn a good one into false; the target's file is then released on return and
  // never counted as open.
  if (!Pass(call, error, [&] { return (file = open()) != nullptr; }) || file == nullptr) {
    return nullptr;
  }
  return std::make_unique<FaultyFile>(std::move(file), *this, call);
}

std::unique_ptr<Directory> FaultyFileSystem::Held(
    FileCall& call, Error* error, const std::function<std::unique_ptr<Directory>()>& open) {
  std::unique_ptr<Directory> folder;
  if (!Pass(call, error, [&] { return (folder = open()) != nullptr; }) || folder == nullptr) {
    return nullptr;
  }
  return std::make_unique<Folder>(std::move(folder), *this, call.path);
}

std::unique_ptr<File> FaultyFileSystem::OpenFile(const std::filesystem::path& path,
                                                 FileAccess access, FileDisposition disposition,
                                                 const FileOpenOptions& options, Error* error) {
  FileCall call = PathCall(FileOp::kOpenFile, path);
  call.access = access;
  call.disposition = disposition;
  call.share = options.share;
  return Opened(call, error,
                [&] { return target_.OpenFile(path, access, disposition, options, error); });
}

std::unique_ptr<Directory> FaultyFileSystem::OpenDirectory(const std::filesystem::path& path,
                                                           Error* error) {
  FileCall call = PathCall(FileOp::kOpenDirectory, path);
  return Held(call, error, [&] { return target_.OpenDirectory(path, error); });
}

bool FaultyFileSystem::GetFileInfo(const std::filesystem::path& path, FileInfo* info,
                                   Error* error) {
  FileCall call = PathCall(FileOp::kGetInfo, path);
  call.info = info;
  return Pass(call, error, [&] { return target_.GetFileInfo(path, info, error); });
}

bool FaultyFileSystem::SetAttributes(const std::filesystem::path& path, std::uint32_t attributes,
                                     Error* error) {
  FileCall call = PathCall(FileOp::kSetAttributes, path);
  call.attributes = attributes;
  return Pass(call, error, [&] { return target_.SetAttributes(path, attributes, error); });
}

bool FaultyFileSystem::SetLastWriteTime(const std::filesystem::path& path, FileTime time,
                                        Error* error) {
  FileCall call = PathCall(FileOp::kSetLastWriteTime, path);
  return Pass(call, error, [&] { return target_.SetLastWriteTime(path, time, error); });
}

bool FaultyFileSystem::RemoveFile(const std::filesystem::path& path, Error* error) {
  FileCall call = PathCall(FileOp::kRemoveFile, path);
  return Pass(call, error, [&] { return target_.RemoveFile(path, error); });
}

bool FaultyFileSystem::MakeDirectory(const std::filesystem::path& path, Error* error) {
  FileCall call = PathCall(FileOp::kMakeDirectory, path);
  return Pass(call, error, [&] { return target_.MakeDirectory(path, error); });
}

bool FaultyFileSystem::RemoveEmptyDirectory(const std::filesystem::path& path, Error* error) {
  FileCall call = PathCall(FileOp::kRemoveDirectory, path);
  return Pass(call, error, [&] { return target_.RemoveEmptyDirectory(path, error); });
}

// The target gets replace_existing but the call does not, so a check cannot tell a replacing
// rename from a plain one.
bool FaultyFileSystem::RenameFile(const std::filesystem::path& from,
                                  const std::filesystem::path& to, bool replace_existing,
                                  Error* error) {
  FileCall call = PathCall(FileOp::kRename, from);
  call.to = to;
  return Pass(call, error, [&] { return target_.RenameFile(from, to, replace_existing, error); });
}

bool FaultyFileSystem::ListDirectory(const std::filesystem::path& folder,
                                     std::vector<DirectoryEntry>* entries, Error* error) {
  FileCall call = PathCall(FileOp::kList, folder);
  call.entries = entries;
  return Pass(call, error, [&] { return target_.ListDirectory(folder, entries, error); });
}

bool FaultyFileSystem::MarkExecutable(const std::filesystem::path& path, Error* error) {
  FileCall call = PathCall(FileOp::kMarkExecutable, path);
  return Pass(call, error, [&] { return target_.MarkExecutable(path, error); });
}

// The resulting path is not part of the call, so an action can change the success reported but is
// not shown the path.
bool FaultyFileSystem::GetFullPath(const std::filesystem::path& path, std::filesystem::path* full,
                                   Error* error) {
  FileCall call = PathCall(FileOp::kGetFullPath, path);
  return Pass(call, error, [&] { return target_.GetFullPath(path, full, error); });
}

}  // namespace platform::testing

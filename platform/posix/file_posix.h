// The open file of the POSIX file system, and what its path calls and held folders read and set
// through a descriptor. Each function's contract is stated at its definition in file_posix.cpp.
#pragma once

#include <sys/stat.h>
#include <time.h>

#include <cstdint>
#include <filesystem>
#include <memory>

#include "platform/file_system.h"

namespace platform::internal {

// OpenFile for a path (`dirfd` AT_FDCWD) or for a name inside the folder `dirfd`.
std::unique_ptr<File> OpenFileAt(int dirfd, const std::filesystem::path& path, FileAccess access,
                                 FileDisposition disposition, const FileOpenOptions& options,
                                 Error* error);
int OpenRetrying(int dirfd, const char* path, int flags, mode_t mode = 0);
// The descriptor of `file`. REQUIRES: `file` came from OpenFileAt.
int DescriptorOf(File& file);

// Times, attributes and what an entry is.
timespec TimespecFromFileTime(FileTime time);
bool EntryInfo(int dirfd, const char* name, FileInfo* info, int* failure);
bool InfoOfDescriptor(int fd, FileInfo* info, Error* error);
bool SetAttributesOf(int fd, std::uint32_t attributes, Error* error);

// The failure of a call that met a link.
bool FailStoppedOnLink(Error* error, const char* call);

}  // namespace platform::internal

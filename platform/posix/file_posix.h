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
FileTime FileTimeFromTimespec(const timespec& t);
timespec TimespecFromFileTime(FileTime time);
FileInfo InfoFromStat(const struct stat& st, bool link_to_directory = false);
bool EntryInfo(int dirfd, const char* name, FileInfo* info, int* failure);
mode_t ModeWithAttributes(mode_t mode, std::uint32_t attributes);
bool InfoOfDescriptor(int fd, FileInfo* info, Error* error);
bool SetAttributesOf(int fd, std::uint32_t attributes, Error* error);

// Names and the failures every back-end call shares.
bool IsSingleName(const std::filesystem::path& name);
bool FailStoppedOnLink(Error* error, const char* call);
bool FailInvalidName(Error* error, const char* call);

}  // namespace platform::internal

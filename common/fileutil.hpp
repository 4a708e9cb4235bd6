#pragma once
// Small file helpers that report errors as text rather than exceptions.

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "common/fd.hpp"
#include "common/result.hpp"

namespace tarvo {

// Whole file, or the error ("open PATH: reason"). Only for files that no one but root can
// write (host configuration, /proc, /sys); see readSharedFile.
Result<std::string> readFile(const std::string& path);

// The one reader of a file that other hosts or users can write: anything on the shared
// storage, and local copies of it. Only a regular file is read; a FIFO or a device (or a
// link to one) is refused without being opened for reading, so it never blocks or
// floods the caller, and so is a file larger than maxBytes, or one that grows past it
// while being read. The error names the path and what was refused ("open PATH: not a
// regular file (a FIFO)", "read PATH: larger than N bytes"); *missing tells a file that
// is simply absent from one refused.
inline constexpr size_t kMaxSharedFileBytes = 16 * 1024 * 1024;
// The cluster state file and its copies: a few kilobytes per host and VM, so this
// leaves room for tens of thousands of VMs.
inline constexpr size_t kMaxStateFileBytes = 64 * 1024 * 1024;
Result<std::string> readSharedFile(const std::string& path, size_t maxBytes = kMaxSharedFileBytes,
                                   bool* missing = nullptr);

// The same, refusing a symbolic link in the last component too: for a file in a
// directory that an unprivileged user controls.
Result<std::string> readRegularFile(const std::string& path, size_t maxBytes, bool* missing = nullptr);

// Reads fd from its offset to the end, at most maxBytes; else the error ("read PATH:
// reason", path only names the file in the text).
Result<std::string> readFd(int fd, size_t maxBytes, const std::string& path);

// Writes all of data, retrying short writes; the error is the bare reason.
Result<void> writeAll(int fd, std::string_view data);

// Creates or truncates path with the given mode (before umask).
// durable: the bytes are flushed to the disk before the file is closed, so that a rename
// over another file that follows never leaves an empty file after a power loss.
Result<void> writeFile(const std::string& path, const std::string& data, unsigned mode = 0644,
                       bool durable = false);
// The same for a file whose bytes are the parts one after the other.
Result<void> writeFile(const std::string& path, std::initializer_list<std::string_view> parts,
                       unsigned mode = 0644, bool durable = false);

// How publishFile creates the new file.
struct PublishOptions {
  unsigned mode = 0644;  // a new file's bits, before the umask
  // An existing regular file's bits, owner and group carry over to the new one, as when
  // it is truncated and written in place.
  bool keepMode = false;
  // A secret (a key, a token): an existing file's group and its group bits are kept, so
  // an operator may grant a group read access, but others lose every bit and the owner
  // is root, whatever the file had. A new secret gets `mode` (0600 by default).
  bool secret = false;
  // The temporary file's name; empty: a unique name beside path. A fixed name is removed
  // first, so what a crash or another user left there is never written through.
  std::string tmpPath;
};

// The one way to publish a file by rename: writes the parts to a new temporary file
// beside path, flushes it to the disk, renames it over path and flushes the directory,
// so that after a crash or a power loss path holds the old bytes or the new, never an
// empty or partial file, and readers never see half of it. A link at path is replaced,
// never written through.
Result<void> publishFile(const std::string& path, std::initializer_list<std::string_view> parts,
                         const PublishOptions& opts = {});

// For a file another program wrote and flushed under a temporary name (an archive from
// tar): renames it over path and flushes the directory, as publishFile does; on a failed
// rename the temporary file is removed.
Result<void> renameIntoPlace(const std::string& tmp, const std::string& path);

// The one writer of secrets: publishFile with `secret` set and a new file at 0600.
Result<void> writeSecretFile(const std::string& path, std::string_view data);

// publishFile under a unique temporary name, with mode for a new file.
Result<void> writeFileAtomic(const std::string& path, const std::string& data, unsigned mode = 0644);

// mkdir -p.
Result<void> makeDirs(const std::string& path, unsigned mode = 0755);

bool isDirectory(const std::string& path);
bool pathExists(const std::string& path);

// A token file's content with surrounding white space removed.
Result<std::string> readToken(const std::string& path);

// The one opener of a log file: appends, creating it with mode (before the umask).
Result<Fd> openLogFile(const std::string& path, unsigned mode);

std::string errnoText(int err);

}  // namespace tarvo

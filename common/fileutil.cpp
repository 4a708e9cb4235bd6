#include "common/fileutil.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "common/fd.hpp"
#include "common/textfmt.hpp"

namespace tarvo {

std::string errnoText(int err) {
  // The texts users know from the standard tools, lower-case as in "no such file or directory".
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

Result<std::string> readFd(int fd, size_t maxBytes, const std::string& path) {
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errnoError(errno, "read " + path + ": " + errnoText(errno));
    }
    if (n == 0) return data;
    if (data.size() + static_cast<size_t>(n) > maxBytes) {
      return Error{Code::kInvalid, "read " + path + ": larger than " + std::to_string(maxBytes) + " bytes"};
    }
    data.append(buf, static_cast<size_t>(n));
  }
}

Result<void> writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errnoError(errno, errnoText(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<std::string> readFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return errnoError(errno, "open " + path + ": " + errnoText(errno));
  return readFd(fd.fd, SIZE_MAX, path);
}

namespace {

const char* fileKind(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "of an unknown type";
}

Result<std::string> readBounded(const std::string& path, size_t maxBytes, bool followLinks, bool* missing) {
  if (missing) *missing = false;
  // O_PATH opens nothing: no FIFO waits for a writer and no driver sees an open (a
  // watchdog device arms on one). Only once the descriptor is known to be a regular file
  // is that same file opened for reading, so a swap in between changes nothing.
  Fd probe(::open(path.c_str(), O_PATH | O_CLOEXEC | (followLinks ? 0 : O_NOFOLLOW)));
  if (!probe.valid()) {
    const int e = errno;
    if (missing) *missing = e == ENOENT;
    return errnoError(e, "open " + path + ": " + errnoText(e));
  }
  struct stat st{};
  if (::fstat(probe.fd, &st) != 0) return errnoError(errno, "stat " + path + ": " + errnoText(errno));
  if (S_ISLNK(st.st_mode)) return Error{Code::kInvalid, "open " + path + ": a symbolic link"};
  if (S_ISDIR(st.st_mode)) return Error{Code::kInvalid, "open " + path + ": " + errnoText(EISDIR)};
  if (!S_ISREG(st.st_mode))
    return Error{Code::kInvalid, "open " + path + ": not a regular file (" + fileKind(st.st_mode) + ")"};
  if (static_cast<uint64_t>(st.st_size) > maxBytes)
    return Error{Code::kInvalid, "read " + path + ": larger than " + std::to_string(maxBytes) + " bytes"};
  const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  Fd fd(::open(("/proc/self/fd/" + std::to_string(probe.fd)).c_str(), flags));
  if (!fd.valid() && errno == ENOENT) {
    // No /proc: open by name, and make sure it is still the file examined above.
    fd = Fd(::open(path.c_str(), flags | (followLinks ? 0 : O_NOFOLLOW)));
    struct stat again{};
    if (fd.valid() && (::fstat(fd.fd, &again) != 0 || again.st_dev != st.st_dev || again.st_ino != st.st_ino))
      return Error{"open " + path + ": replaced while being opened"};
  }
  if (!fd.valid()) return errnoError(errno, "open " + path + ": " + errnoText(errno));
  return readFd(fd.fd, maxBytes, path);
}

}  // namespace

Result<std::string> readSharedFile(const std::string& path, size_t maxBytes, bool* missing) {
  return readBounded(path, maxBytes, /*followLinks=*/true, missing);
}

Result<std::string> readRegularFile(const std::string& path, size_t maxBytes, bool* missing) {
  return readBounded(path, maxBytes, /*followLinks=*/false, missing);
}

Result<void> writeFile(const std::string& path, const std::string& data, unsigned mode, bool durable) {
  return writeFile(path, {std::string_view(data)}, mode, durable);
}

Result<void> writeFile(const std::string& path, std::initializer_list<std::string_view> parts, unsigned mode,
                       bool durable) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd.valid()) return errnoError(errno, "open " + path + ": " + errnoText(errno));
  for (std::string_view part : parts)
    if (auto w = writeAll(fd.fd, part); !w) return Error{w.code(), "write " + path + ": " + w.error()};
  if (durable && ::fsync(fd.fd) != 0) return errnoError(errno, "fsync " + path + ": " + errnoText(errno));
  if (fd.close() != 0) return errnoError(errno, "close " + path + ": " + errnoText(errno));
  return {};
}

namespace {

std::string parentDir(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The rename itself lives in the directory: until that is on the disk, a power loss can
// bring back the old name, or none.
Result<void> syncDirectoryOf(const std::string& path) {
  const std::string dir = parentDir(path);
  Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!d.valid()) return errnoError(errno, "open " + dir + ": " + errnoText(errno));
  // Some file systems cannot flush a directory (EINVAL): there the rename is as durable
  // as they make it.
  if (::fsync(d.fd) != 0 && errno != EINVAL) return errnoError(errno, "fsync " + dir + ": " + errnoText(errno));
  return {};
}

// The bits, owner and group the new file takes over from the one it replaces; nullopt
// when there is none to take them from, or nothing to change.
struct Ownership {
  mode_t mode;
  uid_t uid;
  gid_t gid;
};

std::optional<Ownership> ownershipFor(const std::string& path, const PublishOptions& opts) {
  if (!opts.secret && !opts.keepMode) return std::nullopt;
  struct stat st{};
  // A link is replaced, not followed: it lends nothing.
  const bool existing = ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  if (opts.secret) {
    if (!existing) return Ownership{static_cast<mode_t>(opts.mode & 0770), 0, ::getegid()};
    return Ownership{static_cast<mode_t>(st.st_mode & 0770), 0, st.st_gid};
  }
  if (!existing) return std::nullopt;
  return Ownership{static_cast<mode_t>(st.st_mode & 07777), st.st_uid, st.st_gid};
}

}  // namespace

Result<void> publishFile(const std::string& path, std::initializer_list<std::string_view> parts,
                         const PublishOptions& opts) {
  // A name of its own per call, so two concurrent writers never rename each other's
  // half-written file into place.
  static std::atomic<unsigned long> counter{0};
  std::string tmp = opts.tmpPath;
  if (tmp.empty()) {
    tmp = path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(++counter);
  } else if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) {
    return errnoError(errno, "unlink " + tmp + ": " + errnoText(errno));
  }
  const std::optional<Ownership> own = ownershipFor(path, opts);
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, opts.mode));
  if (!fd.valid()) return errnoError(errno, "open " + tmp + ": " + errnoText(errno));
  auto fail = [&](Error e) {
    fd.reset();
    ::unlink(tmp.c_str());
    return e;
  };
  auto failErrno = [&](const std::string& what) {
    const int e = errno;
    return fail(errnoError(e, what + ": " + errnoText(e)));
  };
  for (std::string_view part : parts)
    if (auto w = writeAll(fd.fd, part); !w) return fail(Error{w.code(), "write " + tmp + ": " + w.error()});
  if (own) {
    // Owner first: a chown clears set-id bits that the chmod then restores.
    const bool root = ::geteuid() == 0;
    if (::fchown(fd.fd, root ? own->uid : static_cast<uid_t>(-1), own->gid) != 0 && (root || errno != EPERM))
      return failErrno("chown " + tmp);
    if (::fchmod(fd.fd, own->mode) != 0) return failErrno("chmod " + tmp);
  }
  if (::fsync(fd.fd) != 0) return failErrno("fsync " + tmp);
  if (fd.close() != 0) return failErrno("close " + tmp);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return failErrno("rename " + tmp + " " + path);
  return syncDirectoryOf(path);
}

Result<void> renameIntoPlace(const std::string& tmp, const std::string& path) {
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    Error e = errnoError(errno, "rename " + tmp + " " + path + ": " + errnoText(errno));
    ::unlink(tmp.c_str());
    return e;
  }
  return syncDirectoryOf(path);
}

Result<void> writeSecretFile(const std::string& path, std::string_view data) {
  PublishOptions opts;
  opts.mode = 0600;
  opts.secret = true;
  return publishFile(path, {data}, opts);
}

Result<void> writeFileAtomic(const std::string& path, const std::string& data, unsigned mode) {
  PublishOptions opts;
  opts.mode = mode;
  return publishFile(path, {std::string_view(data)}, opts);
}

Result<void> makeDirs(const std::string& path, unsigned mode) {
  if (path.empty()) return {};
  std::string cur;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    cur = path.substr(0, pos);
    if (cur.empty()) continue;
    if (::mkdir(cur.c_str(), mode) != 0 && errno != EEXIST)
      return errnoError(errno, "mkdir " + cur + ": " + errnoText(errno));
  }
  if (!isDirectory(path)) return Error{Code::kExists, "mkdir " + path + ": not a directory"};
  return {};
}

bool isDirectory(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool pathExists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

Result<std::string> readToken(const std::string& path) {
  auto data = readFile(path);
  if (!data) return data.err();
  return trimSpace(*data);
}

Result<Fd> openLogFile(const std::string& path, unsigned mode) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode));
  if (!fd.valid()) return errnoError(errno, "open " + path + ": " + errnoText(errno));
  return fd;
}

}  // namespace tarvo

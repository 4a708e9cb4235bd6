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

std::optional<std::string> readFd(int fd, size_t maxBytes, const std::string& path, std::string* err) {
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (err) *err = "read " + path + ": " + errnoText(errno);
      return std::nullopt;
    }
    if (n == 0) return data;
    if (data.size() + static_cast<size_t>(n) > maxBytes) {
      if (err) *err = "read " + path + ": larger than " + std::to_string(maxBytes) + " bytes";
      return std::nullopt;
    }
    data.append(buf, static_cast<size_t>(n));
  }
}

std::string writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errnoText(errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

std::optional<std::string> readFile(const std::string& path, std::string* err) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    if (err) *err = "open " + path + ": " + errnoText(errno);
    return std::nullopt;
  }
  return readFd(fd.fd, SIZE_MAX, path, err);
}

std::optional<std::string> readRegularFile(const std::string& path, size_t maxBytes, std::string* err,
                                           bool* missing) {
  if (missing) *missing = false;
  auto fail = [&](const std::string& e) -> std::optional<std::string> {
    if (err) *err = e;
    return std::nullopt;
  };
  // O_NONBLOCK: opening a FIFO without a writer would wait for one.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) {
    int e = errno;
    if (missing) *missing = e == ENOENT;
    return fail("open " + path + ": " + (e == ELOOP ? std::string("a symbolic link") : errnoText(e)));
  }
  struct stat st{};
  if (::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) return fail("open " + path + ": not a regular file");
  return readFd(fd.fd, maxBytes, path, err);
}

std::string writeFile(const std::string& path, const std::string& data, unsigned mode, bool durable) {
  return writeFile(path, {std::string_view(data)}, mode, durable);
}

std::string writeFile(const std::string& path, std::initializer_list<std::string_view> parts, unsigned mode,
                      bool durable) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd.valid()) return "open " + path + ": " + errnoText(errno);
  for (std::string_view part : parts)
    if (std::string e = writeAll(fd.fd, part); !e.empty()) return "write " + path + ": " + e;
  if (durable && ::fsync(fd.fd) != 0) return "fsync " + path + ": " + errnoText(errno);
  if (fd.close() != 0) return "close " + path + ": " + errnoText(errno);
  return {};
}

std::string writeFileAtomic(const std::string& path, const std::string& data, unsigned mode) {
  // A name of its own per call, so two concurrent writers never rename each other's
  // half-written file into place.
  static std::atomic<unsigned long> counter{0};
  std::string tmp = path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(++counter);
  if (std::string e = writeFile(tmp, data, mode); !e.empty()) {
    ::unlink(tmp.c_str());
    return e;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    std::string e = "rename " + tmp + " " + path + ": " + errnoText(errno);
    ::unlink(tmp.c_str());
    return e;
  }
  return {};
}

std::string makeDirs(const std::string& path, unsigned mode) {
  if (path.empty()) return {};
  std::string cur;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    cur = path.substr(0, pos);
    if (cur.empty()) continue;
    if (::mkdir(cur.c_str(), mode) != 0 && errno != EEXIST)
      return "mkdir " + cur + ": " + errnoText(errno);
  }
  if (!isDirectory(path)) return "mkdir " + path + ": not a directory";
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

std::optional<std::string> readToken(const std::string& path, std::string* err) {
  auto data = readFile(path, err);
  if (!data) return std::nullopt;
  return trimSpace(*data);
}

}  // namespace tarvo

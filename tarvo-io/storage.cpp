#include "tarvo-io/storage.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "common/fd.hpp"
#include "common/fileutil.hpp"
#include "common/json.hpp"

namespace tarvo::io {

namespace {

std::string opError(const char* op, const std::string& path, int err) {
  return std::string(op) + " " + path + ": " + errnoText(err);
}

// Entry names of dir sorted by name.
Result<std::vector<std::string>> sortedNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    const int e = errno;
    return errnoError(e, opError("open", dir, e));
  }
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  int rerr = errno;
  ::closedir(d);
  if (rerr != 0) return errnoError(rerr, opError("readdirent", dir, rerr));
  std::sort(names.begin(), names.end());
  return names;
}

void walkLargest(const std::string& dir, std::string& best, off_t& bestSize, std::string* other) {
  auto names = sortedNames(dir);
  if (!names) return;
  for (const auto& n : *names) {
    std::string p = dir + "/" + n;
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      walkLargest(p, best, bestSize, other);
    } else if (S_ISREG(st.st_mode)) {
      if (best.empty() || st.st_size > bestSize) {
        best = p;
        bestSize = st.st_size;
      }
    } else if (other && other->empty()) {
      *other = p;
    }
  }
}

bool allZero(const char* p, size_t n) {
  static const char zeros[4096] = {};
  while (n > 0) {
    size_t k = std::min(n, sizeof zeros);
    if (std::memcmp(p, zeros, k) != 0) return false;
    p += k;
    n -= k;
  }
  return true;
}

}  // namespace

std::string storageListing(const std::string& dir) {
  auto names = sortedNames(dir);
  if (!names) return "{\"error\": " + json::quote(names.error()) + "}";
  std::vector<StorageItem> items;
  for (const auto& n : *names) {
    struct stat st;
    if (::lstat((dir + "/" + n).c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    items.push_back({n, int64_t(st.st_size), "file"});
  }
  return json::toJson(items);
}

std::string findLargestFile(const std::string& dir, std::string* other) {
  std::string best;
  off_t size = 0;
  walkLargest(dir, best, size, other);
  return best;
}

CopyError copyFileSparse(const std::string& src, const std::string& dst, const Progress& progress) {
  Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd < 0) return {CopyStage::Source, opError("open", src, errno)};
  struct stat st;
  if (::fstat(in.fd, &st) != 0) return {CopyStage::Source, opError("stat", src, errno)};
  if (S_ISDIR(st.st_mode)) return {CopyStage::Source, opError("read", src, EISDIR)};

  Fd out(::open(dst.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!out.valid()) return {CopyStage::Destination, opError("open", dst, errno)};
  auto failed = [&](const char* op, const std::string& path, int err) {
    out.reset();
    ::unlink(dst.c_str());
    return CopyError{CopyStage::Data, opError(op, path, err)};
  };

  constexpr size_t kChunk = 1 << 20;
  std::unique_ptr<char[]> buf(new char[kChunk]);
  const off_t size = st.st_size;
  off_t pos = 0;
  while (pos < size) {
    // Only the data regions are read; a file system without hole lookup gives one
    // region, and blocks of zeros are still skipped below.
    off_t data = ::lseek(in.fd, pos, SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) break;
      data = pos;
    }
    off_t hole = ::lseek(in.fd, data, SEEK_HOLE);
    if (hole < 0 || hole > size) hole = size;
    for (off_t at = data; at < hole;) {
      size_t want = size_t(std::min<off_t>(kChunk, hole - at));
      ssize_t r = ::pread(in.fd, buf.get(), want, at);
      if (r < 0) {
        if (errno == EINTR) continue;
        return failed("read", src, errno);
      }
      if (r == 0) break;
      if (!allZero(buf.get(), size_t(r))) {
        for (ssize_t w = 0; w < r;) {
          ssize_t k = ::pwrite(out.fd, buf.get() + w, size_t(r - w), at + w);
          if (k < 0) {
            if (errno == EINTR) continue;
            return failed("write", dst, errno);
          }
          w += k;
        }
      }
      at += r;
      if (progress) progress(uint64_t(at), uint64_t(size));
    }
    pos = hole;
  }
  if (::ftruncate(out.fd, size) != 0) return failed("truncate", dst, errno);
  if (progress) progress(uint64_t(size), uint64_t(size));
  ::fchmod(out.fd, st.st_mode & 07777);
  if (::fsync(out.fd) != 0) return failed("sync", dst, errno);
  if (out.close() != 0) {
    int e = errno;
    ::unlink(dst.c_str());
    return {CopyStage::Data, opError("close", dst, e)};
  }
  return {};
}

Result<void> syncFile(const std::string& path) {
  auto failed = [&](const char* op, int e) { return errnoError(e, opError(op, path, e)); };
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return failed("open", errno);
  int rc = ::fsync(fd.fd);
  int e = errno;
  if (fd.close() != 0 && rc == 0) return failed("close", errno);
  if (rc != 0) return failed("sync", e);
  return {};
}

}  // namespace tarvo::io

// faultfs: a FUSE passthrough of one directory whose storage faults a test sets at run
// time, so that each testbed host can see the shared store through a mount of its own
// that hangs, fails or loses its locks as a network file system does.
//
//   faultfs --control SOCKET SOURCE MOUNTPOINT [FUSE options]
//
// One line per connection on SOCKET sets the fault and is answered with the status:
//   ok | hang [LEASE] | eio [LEASE] | enospc | ro | drop-locks | status
// hang: every operation waits until the mode changes (or its caller is killed).
// eio: every operation fails with EIO. enospc: whatever needs space fails with ENOSPC
// (writes, new directories; an empty new file is still made). ro: whatever changes the tree fails with EROFS.
// LEASE (seconds): while the mount stays in that mode for so long, its locks are dropped
// on the shared files, as a server frees a silent client's locks. A file whose lock was
// dropped then fails every read, write and lock with EIO until it is closed, as a
// network file system's client does once it learns that its lock was lost.
//
// Locks are forwarded to the source's files, so they exclude across mounts: each lock
// owner the kernel names (a process for POSIX record locks, an open file for OFD locks)
// gets an open file description of its own on the source file and takes OFD locks on it.

#define FUSE_USE_VERSION 31

#include <fuse.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

enum class Mode { Ok, Hang, Eio, Enospc, ReadOnly };

const char* modeName(Mode m) {
  switch (m) {
    case Mode::Ok: return "ok";
    case Mode::Hang: return "hang";
    case Mode::Eio: return "eio";
    case Mode::Enospc: return "enospc";
    case Mode::ReadOnly: return "ro";
  }
  return "?";
}

// What an operation does to the tree: decides which faults it meets.
enum class Kind {
  Look,    // reads data or metadata
  Change,  // changes the tree without needing space (unlink, rename, chmod, sync)
  Grow,    // needs space (write, new file or directory)
};

int sourceFd = -1;  // the source directory
int controlFd = -1;

struct Faults {
  std::mutex mu;
  std::condition_variable changed;
  Mode mode = Mode::Ok;
  double lease = -1;  // seconds in this mode until the locks go; < 0: never
  Clock::time_point since = Clock::now();
  unsigned waiting = 0;  // operations held by a hang
  unsigned long failed = 0;
  unsigned long dropped = 0;  // lock holders dropped so far
};
Faults faults;

// Locks: one descriptor per (file, owner), under locksMu.
struct LockKey {
  dev_t dev;
  ino_t ino;
  uint64_t owner;
  bool operator<(const LockKey& o) const { return std::tie(dev, ino, owner) < std::tie(o.dev, o.ino, o.owner); }
};
struct Holder {
  int fd = -1;
  std::set<uint64_t> handles;  // the open files it was taken through
};
std::mutex locksMu;
std::map<LockKey, Holder> holders;
std::set<uint64_t> flockHandles;  // open files holding a flock()
std::set<uint64_t> lostHandles;   // open files whose locks were dropped

void dropLocks() {
  std::lock_guard g(locksMu);
  for (auto& [key, h] : holders) {
    ::close(h.fd);
    lostHandles.insert(h.handles.begin(), h.handles.end());
  }
  for (uint64_t fh : flockHandles) {
    ::flock(static_cast<int>(fh), LOCK_UN);
    lostHandles.insert(fh);
  }
  std::lock_guard f(faults.mu);
  faults.dropped += holders.size() + flockHandles.size();
  holders.clear();
  flockHandles.clear();
}

bool lost(uint64_t fh) {
  std::lock_guard g(locksMu);
  return lostHandles.count(fh) != 0;
}

// Every operation passes here first. A hang holds it until the mode changes; a caller
// that is killed meanwhile gets its answer at once, or it would stay unkillable.
int gate(Kind kind, const fuse_file_info* fi = nullptr) {
  std::unique_lock l(faults.mu);
  while (faults.mode == Mode::Hang) {
    ++faults.waiting;
    faults.changed.wait_for(l, std::chrono::milliseconds(50));
    --faults.waiting;
    if (fuse_interrupted()) return -EINTR;
  }
  int err = 0;
  if (faults.mode == Mode::Eio) err = -EIO;
  else if (faults.mode == Mode::Enospc && kind == Kind::Grow) err = -ENOSPC;
  else if (faults.mode == Mode::ReadOnly && kind != Kind::Look) err = -EROFS;
  if (err) {
    ++faults.failed;
    return err;
  }
  l.unlock();
  if (fi && lost(fi->fh)) return -EIO;
  return 0;
}

// Paths arrive as "/a/b": relative to the source directory they are "a/b".
const char* rel(const char* path) { return path[1] ? path + 1 : "."; }

int ret(int r) { return r == -1 ? -errno : 0; }

// ------------------------------------------------------------------- operations

void startControl();

void* fsInit(fuse_conn_info* conn, fuse_config* cfg) {
  cfg->use_ino = 1;
  cfg->nullpath_ok = 1;
  cfg->hard_remove = 1;
  // Every look goes to the source: other mounts change it behind this one's back.
  cfg->entry_timeout = 0;
  cfg->attr_timeout = 0;
  cfg->negative_timeout = 0;
  cfg->direct_io = 1;
  if (conn->capable & FUSE_CAP_POSIX_LOCKS) conn->want |= FUSE_CAP_POSIX_LOCKS;
  if (conn->capable & FUSE_CAP_FLOCK_LOCKS) conn->want |= FUSE_CAP_FLOCK_LOCKS;
  conn->want &= ~FUSE_CAP_WRITEBACK_CACHE;
  startControl();
  return nullptr;
}

int fsGetattr(const char* path, struct stat* st, fuse_file_info* fi) {
  if (int e = gate(Kind::Look, fi)) return e;
  if (fi) return ret(::fstat(static_cast<int>(fi->fh), st));
  return ret(::fstatat(sourceFd, rel(path), st, AT_SYMLINK_NOFOLLOW));
}

int fsAccess(const char* path, int mask) {
  if (int e = gate(Kind::Look)) return e;
  return ret(::faccessat(sourceFd, rel(path), mask, 0));
}

int fsReadlink(const char* path, char* buf, size_t size) {
  if (int e = gate(Kind::Look)) return e;
  ssize_t n = ::readlinkat(sourceFd, rel(path), buf, size - 1);
  if (n < 0) return -errno;
  buf[n] = '\0';
  return 0;
}

int fsOpendir(const char* path, fuse_file_info* fi) {
  if (int e = gate(Kind::Look)) return e;
  int fd = ::openat(sourceFd, rel(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -errno;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    int e = errno;
    ::close(fd);
    return -e;
  }
  fi->fh = reinterpret_cast<uint64_t>(d);
  return 0;
}

int fsReaddir(const char*, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info* fi, fuse_readdir_flags) {
  if (int e = gate(Kind::Look)) return e;
  DIR* d = reinterpret_cast<DIR*>(fi->fh);
  ::rewinddir(d);
  // Offsets of 0 for every entry: the whole directory in one pass.
  while (dirent* ent = ::readdir(d)) {
    struct stat st{};
    st.st_ino = ent->d_ino;
    st.st_mode = static_cast<mode_t>(ent->d_type) << 12;
    if (fill(buf, ent->d_name, &st, 0, static_cast<fuse_fill_dir_flags>(0))) break;
  }
  return 0;
}

int fsReleasedir(const char*, fuse_file_info* fi) {
  ::closedir(reinterpret_cast<DIR*>(fi->fh));
  return 0;
}

int fsMknod(const char* path, mode_t mode, dev_t rdev) {
  if (int e = gate(Kind::Grow)) return e;
  return ret(::mknodat(sourceFd, rel(path), mode, rdev));
}

int fsMkdir(const char* path, mode_t mode) {
  if (int e = gate(Kind::Grow)) return e;
  return ret(::mkdirat(sourceFd, rel(path), mode));
}

int fsUnlink(const char* path) {
  if (int e = gate(Kind::Change)) return e;
  return ret(::unlinkat(sourceFd, rel(path), 0));
}

int fsRmdir(const char* path) {
  if (int e = gate(Kind::Change)) return e;
  return ret(::unlinkat(sourceFd, rel(path), AT_REMOVEDIR));
}

int fsSymlink(const char* target, const char* path) {
  if (int e = gate(Kind::Grow)) return e;
  return ret(::symlinkat(target, sourceFd, rel(path)));
}

int fsRename(const char* from, const char* to, unsigned int flags) {
  if (int e = gate(Kind::Change)) return e;
  return ret(::renameat2(sourceFd, rel(from), sourceFd, rel(to), flags));
}

int fsLink(const char* from, const char* to) {
  if (int e = gate(Kind::Grow)) return e;
  return ret(::linkat(sourceFd, rel(from), sourceFd, rel(to), 0));
}

int fsChmod(const char* path, mode_t mode, fuse_file_info* fi) {
  if (int e = gate(Kind::Change, fi)) return e;
  if (fi) return ret(::fchmod(static_cast<int>(fi->fh), mode));
  return ret(::fchmodat(sourceFd, rel(path), mode, 0));
}

int fsChown(const char* path, uid_t uid, gid_t gid, fuse_file_info* fi) {
  if (int e = gate(Kind::Change, fi)) return e;
  if (fi) return ret(::fchown(static_cast<int>(fi->fh), uid, gid));
  return ret(::fchownat(sourceFd, rel(path), uid, gid, AT_SYMLINK_NOFOLLOW));
}

int fsTruncate(const char* path, off_t size, fuse_file_info* fi) {
  if (int e = gate(Kind::Grow, fi)) return e;
  if (fi) return ret(::ftruncate(static_cast<int>(fi->fh), size));
  int fd = ::openat(sourceFd, rel(path), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return -errno;
  int r = ret(::ftruncate(fd, size));
  ::close(fd);
  return r;
}

int fsUtimens(const char* path, const struct timespec ts[2], fuse_file_info* fi) {
  if (int e = gate(Kind::Change, fi)) return e;
  if (fi) return ret(::futimens(static_cast<int>(fi->fh), ts));
  return ret(::utimensat(sourceFd, rel(path), ts, AT_SYMLINK_NOFOLLOW));
}

int openFlags(int flags) {
  // The source may be a tmpfs, which refuses O_DIRECT; every transfer goes to it directly anyway.
  return (flags & ~O_DIRECT) | O_CLOEXEC;
}

Kind openKind(int flags) {
  return (flags & O_ACCMODE) == O_RDONLY && !(flags & O_TRUNC) ? Kind::Look : Kind::Change;
}

int fsCreate(const char* path, mode_t mode, fuse_file_info* fi) {
  // An empty file costs no data blocks: a full volume still makes one, and then refuses
  // its bytes, which is how a writer comes to leave a partial file behind.
  if (int e = gate(Kind::Change)) return e;
  int fd = ::openat(sourceFd, rel(path), openFlags(fi->flags) | O_CREAT, mode);
  if (fd < 0) return -errno;
  fi->fh = static_cast<uint64_t>(fd);
  fi->direct_io = 1;
  return 0;
}

int fsOpen(const char* path, fuse_file_info* fi) {
  if (int e = gate(openKind(fi->flags))) return e;
  int fd = ::openat(sourceFd, rel(path), openFlags(fi->flags));
  if (fd < 0) return -errno;
  fi->fh = static_cast<uint64_t>(fd);
  fi->direct_io = 1;
  return 0;
}

int fsRead(const char*, char* buf, size_t size, off_t off, fuse_file_info* fi) {
  if (int e = gate(Kind::Look, fi)) return e;
  ssize_t n = ::pread(static_cast<int>(fi->fh), buf, size, off);
  return n < 0 ? -errno : static_cast<int>(n);
}

int fsWrite(const char*, const char* buf, size_t size, off_t off, fuse_file_info* fi) {
  if (int e = gate(Kind::Grow, fi)) return e;
  ssize_t n = ::pwrite(static_cast<int>(fi->fh), buf, size, off);
  return n < 0 ? -errno : static_cast<int>(n);
}

int fsStatfs(const char*, struct statvfs* st) {
  if (int e = gate(Kind::Look)) return e;
  if (::fstatvfs(sourceFd, st) != 0) return -errno;
  std::lock_guard g(faults.mu);
  if (faults.mode == Mode::Enospc) st->f_bfree = st->f_bavail = 0;
  return 0;
}

// Releases what owner holds on the file of fd; whole: forget the owner there.
void unlockOwner(int fd, uint64_t owner, const struct flock* range) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return;
  std::lock_guard g(locksMu);
  auto it = holders.find({st.st_dev, st.st_ino, owner});
  if (it == holders.end()) return;
  const bool whole = !range || (range->l_start == 0 && range->l_len == 0);
  if (whole) {
    ::close(it->second.fd);
    holders.erase(it);
    return;
  }
  struct flock fl = *range;
  fl.l_pid = 0;
  (void)::fcntl(it->second.fd, F_OFD_SETLK, &fl);
}

int fsFlush(const char*, fuse_file_info* fi) {
  int e = gate(Kind::Look);
  // A process's record locks on a file end with any of its descriptors of it: the kernel
  // says so here, with the process as the owner. Done even when the flush fails.
  unlockOwner(static_cast<int>(fi->fh), fi->lock_owner, nullptr);
  return e;
}

int fsRelease(const char*, fuse_file_info* fi) {
  {
    std::lock_guard g(locksMu);
    // An open file's own (OFD) locks end with it.
    for (auto it = holders.begin(); it != holders.end();) {
      it->second.handles.erase(fi->fh);
      if (it->second.handles.empty()) {
        ::close(it->second.fd);
        it = holders.erase(it);
      } else {
        ++it;
      }
    }
    flockHandles.erase(fi->fh);
    lostHandles.erase(fi->fh);
  }
  ::close(static_cast<int>(fi->fh));
  return 0;
}

int fsFsync(const char*, int datasync, fuse_file_info* fi) {
  if (int e = gate(Kind::Change, fi)) return e;
  int fd = static_cast<int>(fi->fh);
  return ret(datasync ? ::fdatasync(fd) : ::fsync(fd));
}

int fsFallocate(const char*, int mode, off_t off, off_t len, fuse_file_info* fi) {
  if (int e = gate(Kind::Grow, fi)) return e;
  return ret(::fallocate(static_cast<int>(fi->fh), mode, off, len));
}

off_t fsLseek(const char*, off_t off, int whence, fuse_file_info* fi) {
  if (int e = gate(Kind::Look, fi)) return e;
  off_t r = ::lseek(static_cast<int>(fi->fh), off, whence);
  return r < 0 ? -errno : r;
}

// A descriptor of the owner's own on the file, made on first use.
int holderFd(const fuse_file_info* fi, uint64_t owner, bool create) {
  struct stat st{};
  const int fh = static_cast<int>(fi->fh);
  if (::fstat(fh, &st) != 0) return -errno;
  LockKey key{st.st_dev, st.st_ino, owner};
  auto it = holders.find(key);
  if (it != holders.end()) {
    it->second.handles.insert(fi->fh);
    return it->second.fd;
  }
  if (!create) return -ENOENT;
  const std::string self = "/proc/self/fd/" + std::to_string(fh);
  int fd = ::open(self.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) fd = ::open(self.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -errno;
  Holder& h = holders[key];
  h.fd = fd;
  h.handles.insert(fi->fh);
  return fd;
}

int fsLock(const char*, fuse_file_info* fi, int cmd, struct flock* lock) {
  if (lock->l_type == F_UNLCK && cmd != F_GETLK) {
    // Releasing never fails, whatever the storage does: the caller may be on its way out.
    unlockOwner(static_cast<int>(fi->fh), fi->lock_owner, lock);
    return 0;
  }
  if (int e = gate(Kind::Look, fi)) return e;
  lock->l_pid = 0;  // the OFD calls insist
  if (cmd == F_GETLK) {
    std::lock_guard g(locksMu);
    int fd = holderFd(fi, fi->lock_owner, false);
    // An owner without locks here looks through a description of its own, so that it
    // sees every other owner's locks, those of this mount's included.
    int temp = -1;
    if (fd < 0) {
      temp = ::open(("/proc/self/fd/" + std::to_string(fi->fh)).c_str(), O_RDONLY | O_CLOEXEC);
      if (temp < 0) return -errno;
      fd = temp;
    }
    int r = ret(::fcntl(fd, F_OFD_GETLK, lock));
    if (temp >= 0) ::close(temp);
    return r;
  }
  for (;;) {
    {
      std::lock_guard g(locksMu);
      int fd = holderFd(fi, fi->lock_owner, true);
      if (fd < 0) return fd;
      if (::fcntl(fd, F_OFD_SETLK, lock) == 0) return 0;
      if ((errno != EAGAIN && errno != EACCES) || cmd != F_SETLKW) return -errno;
    }
    // A waiting lock asks again until it is granted or its caller gives up.
    if (fuse_interrupted()) return -EINTR;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (int e = gate(Kind::Look, fi)) return e;
  }
}

int fsFlock(const char*, fuse_file_info* fi, int op) {
  if ((op & LOCK_UN) == 0)
    if (int e = gate(Kind::Look, fi)) return e;
  const int fd = static_cast<int>(fi->fh);
  for (;;) {
    if (::flock(fd, op | LOCK_NB) == 0) break;
    if (errno != EWOULDBLOCK || (op & LOCK_NB)) return -errno;
    if (fuse_interrupted()) return -EINTR;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::lock_guard g(locksMu);
  if (op & LOCK_UN) flockHandles.erase(fi->fh);
  else flockHandles.insert(fi->fh);
  return 0;
}

// ------------------------------------------------------------------- control

std::string status() {
  size_t held;
  {
    std::lock_guard g(locksMu);
    held = holders.size() + flockHandles.size();
  }
  std::lock_guard g(faults.mu);
  std::ostringstream o;
  o << "mode=" << modeName(faults.mode) << " lease=" << faults.lease << " waiting=" << faults.waiting
    << " failed=" << faults.failed << " held=" << held << " dropped=" << faults.dropped;
  return o.str();
}

std::string command(const std::string& line) {
  std::istringstream in(line);
  std::string word;
  in >> word;
  if (word == "status") return status();
  if (word == "drop-locks") {
    dropLocks();
    return status();
  }
  static const std::map<std::string, Mode> modes = {{"ok", Mode::Ok},         {"hang", Mode::Hang},
                                                     {"eio", Mode::Eio},       {"enospc", Mode::Enospc},
                                                     {"ro", Mode::ReadOnly}};
  auto m = modes.find(word);
  if (m == modes.end()) return "error: unknown command '" + word + "'";
  double lease = -1;
  if (in >> lease) {
    if (lease < 0 || (m->second != Mode::Hang && m->second != Mode::Eio))
      return "error: a lease goes with hang or eio, in seconds";
  }
  {
    std::lock_guard g(faults.mu);
    faults.mode = m->second;
    faults.lease = lease;
    faults.since = Clock::now();
  }
  faults.changed.notify_all();
  return status();
}

// Serves the control socket and expires leases.
void controlLoop() {
  for (;;) {
    bool expire = false;
    {
      std::lock_guard g(faults.mu);
      if (faults.lease >= 0 && Clock::now() - faults.since >= std::chrono::duration<double>(faults.lease)) {
        expire = true;
        faults.lease = -1;
      }
    }
    if (expire) dropLocks();
    pollfd p{controlFd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    int c = ::accept4(controlFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    timeval tv{2, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string line;
    char ch;
    while (line.size() < 200 && ::read(c, &ch, 1) == 1 && ch != '\n') line += ch;
    std::string answer = command(line) + "\n";
    (void)!::write(c, answer.data(), answer.size());
    ::close(c);
  }
}

void startControl() { std::thread(controlLoop).detach(); }

int listenOn(const std::string& path) {
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) {
    std::fprintf(stderr, "faultfs: control socket path too long: %s\n", path.c_str());
    return -1;
  }
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::unlink(path.c_str());
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    std::fprintf(stderr, "faultfs: control socket %s: %s\n", path.c_str(), std::strerror(errno));
    return -1;
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  std::string control;
  std::vector<char*> rest;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--control") == 0 && i + 1 < argc) control = argv[++i];
    else rest.push_back(argv[i]);
  }
  if (control.empty() || rest.size() < 2) {
    std::fprintf(stderr, "usage: faultfs --control SOCKET SOURCE MOUNTPOINT [FUSE options]\n");
    return 2;
  }
  sourceFd = ::open(rest[0], O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (sourceFd < 0) {
    std::fprintf(stderr, "faultfs: %s: %s\n", rest[0], std::strerror(errno));
    return 1;
  }
  // Listening before the mount exists: a test that sees the mount can set a fault at once.
  controlFd = listenOn(control);
  if (controlFd < 0) return 1;

  fuse_operations ops{};
  ops.init = fsInit;
  ops.getattr = fsGetattr;
  ops.access = fsAccess;
  ops.readlink = fsReadlink;
  ops.opendir = fsOpendir;
  ops.readdir = fsReaddir;
  ops.releasedir = fsReleasedir;
  ops.mknod = fsMknod;
  ops.mkdir = fsMkdir;
  ops.unlink = fsUnlink;
  ops.rmdir = fsRmdir;
  ops.symlink = fsSymlink;
  ops.rename = fsRename;
  ops.link = fsLink;
  ops.chmod = fsChmod;
  ops.chown = fsChown;
  ops.truncate = fsTruncate;
  ops.utimens = fsUtimens;
  ops.create = fsCreate;
  ops.open = fsOpen;
  ops.read = fsRead;
  ops.write = fsWrite;
  ops.statfs = fsStatfs;
  ops.flush = fsFlush;
  ops.release = fsRelease;
  ops.fsync = fsFsync;
  ops.fallocate = fsFallocate;
  ops.lseek = fsLseek;
  ops.lock = fsLock;
  ops.flock = fsFlock;

  std::vector<char*> args = {argv[0], rest[1]};
  for (size_t i = 2; i < rest.size(); ++i) args.push_back(rest[i]);
  // Held operations keep their threads: enough are left to take the interrupts of
  // callers that are killed meanwhile.
  static char opts[] = "-oallow_other,max_threads=256,fsname=faultfs,subtype=faultfs";
  args.push_back(opts);
  return fuse_main(static_cast<int>(args.size()), args.data(), &ops, nullptr);
}

#include "common/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "common/fd.hpp"
#include "common/fileutil.hpp"

extern char** environ;

namespace tarvo {

namespace {

bool makePipe(Fd& r, Fd& w, int* err) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) {
    *err = errno;
    return false;
  }
  r = Fd(p[0]);
  w = Fd(p[1]);
  return true;
}

std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = char(s[0] - 'A' + 'a');
  return s;
}

std::string signalName(int sig) {
  const char* s = ::sigdescr_np(sig);
  if (!s) return fmt::format("signal {}", sig);
  return lowerFirst(s);
}

std::string startError(const std::string& prog, int err) {
  if (prog.find('/') == std::string::npos && err == ENOENT)
    return fmt::format("exec: \"{}\": executable file not found in $PATH", prog);
  return fmt::format("fork/exec {}: {}", prog, lowerFirst(errnoText(err)));
}

// The environment of the child: ours with the extra "NAME=value" entries replacing
// or adding to it.
std::vector<std::string> childEnv(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view cur(*e);
    auto eq = cur.find('=');
    std::string_view name = cur.substr(0, eq);
    bool replaced = false;
    for (const auto& x : extra) {
      if (x.compare(0, x.find('='), name) == 0 && x.find('=') == name.size()) {
        replaced = true;
        break;
      }
    }
    if (!replaced) env.emplace_back(cur);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

std::vector<char*> cArgs(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// A child that keeps running after it was killed can only be a grandchild holding the
// pipes open; give it this long before we stop reading.
constexpr int kDrainAfterKillMs = 2000;

}  // namespace

std::string CommandResult::errorText() const {
  if (!started) return error;
  if (signal != 0) return "signal: " + signalName(signal);
  if (timedOut) return "signal: killed";
  return fmt::format("exit status {}", exitCode);
}

namespace {

// Our ends of the child's standard streams; each is closed (-1) when not captured.
struct ParentEnds {
  Fd in, out, err;
};

posix_spawn_file_actions_t* fileActions(posix_spawn_file_actions_t* fa, const Command& cmd, const Fd& inR,
                                        const Fd& outW, const Fd& errW) {
  posix_spawn_file_actions_init(fa);
  if (cmd.stdinData)
    posix_spawn_file_actions_adddup2(fa, inR.fd, 0);
  else
    posix_spawn_file_actions_addopen(fa, 0, "/dev/null", O_RDONLY, 0);
  if (!cmd.inheritStdio) {
    posix_spawn_file_actions_adddup2(fa, outW.fd, 1);
    posix_spawn_file_actions_adddup2(fa, cmd.mergeOutput ? outW.fd : errW.fd, 2);
  }
  // Whatever the parent has open (a listener, a lock, a descriptor some library made
  // without close-on-exec) stays with the parent.
  posix_spawn_file_actions_addclosefrom_np(fa, 3);
  return fa;
}

posix_spawnattr_t* spawnAttributes(posix_spawnattr_t* attr, bool ownGroup) {
  posix_spawnattr_init(attr);
  sigset_t def, none;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(attr, &def);
  posix_spawnattr_setsigmask(attr, &none);
  // Its own process group, so a time-out also kills whatever the program started.
  // A child sharing our terminal stays in our group instead.
  posix_spawnattr_setpgroup(attr, 0);
  posix_spawnattr_setflags(attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK |
                                     (ownGroup ? POSIX_SPAWN_SETPGROUP : 0));
  return attr;
}

// Starts the child with its streams on fresh pipes; the pid, or -1 with res.error set.
// Only the child keeps the write ends of its output and the read end of its input: ours
// close when this returns.
pid_t spawnChild(const Command& cmd, ParentEnds& ends, CommandResult& res) {
  int err = 0;
  Fd inR, outW, errW;
  const bool capture = !cmd.inheritStdio;
  if ((capture && !makePipe(ends.out, outW, &err)) ||
      (capture && !cmd.mergeOutput && !makePipe(ends.err, errW, &err)) ||
      (cmd.stdinData && !makePipe(inR, ends.in, &err))) {
    res.error = fmt::format("pipe: {}", errnoText(err));
    return -1;
  }

  std::vector<std::string> argv = cmd.argv;
  auto cargv = cArgs(argv);
  std::vector<std::string> env;
  std::vector<char*> cenv;
  if (!cmd.extraEnv.empty()) {
    env = childEnv(cmd.extraEnv);
    cenv = cArgs(env);
  }

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, argv[0].c_str(), fileActions(&fa, cmd, inR, outW, errW),
                          spawnAttributes(&attr, capture), cargv.data(),
                          cmd.extraEnv.empty() ? environ : cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    res.error = startError(argv[0], rc);
    return -1;
  }
  if (ends.in.valid()) ::fcntl(ends.in.fd, F_SETFL, O_NONBLOCK);
  return pid;
}

// The descriptors one poll waits on, and where each one sits in the set.
struct PollSet {
  pollfd fds[4];
  int n = 0;
  int add(int fd, short events) {
    fds[n] = {fd, events, 0};
    return n++;
  }
  bool ready(int idx, short events) const { return idx >= 0 && (fds[idx].revents & events); }
};

// Moves the input to the child and its output to the result until both ends close.
class Pump {
 public:
  Pump(const Command& cmd, ParentEnds& ends, CommandResult& res)
      : cmd_(cmd), ends_(ends), res_(res), input_(cmd.stdinData ? *cmd.stdinData : kNoInput) {
    if (input_.empty()) ends_.in.reset();
  }

  bool open() const { return ends_.out.valid() || ends_.err.valid() || ends_.in.valid(); }
  void stopInput() { ends_.in.reset(); }

  void watch(PollSet& set) {
    iOut_ = ends_.out.valid() ? set.add(ends_.out.fd, POLLIN) : -1;
    iErr_ = ends_.err.valid() ? set.add(ends_.err.fd, POLLIN) : -1;
    iIn_ = ends_.in.valid() ? set.add(ends_.in.fd, POLLOUT) : -1;
  }

  void serve(const PollSet& set) {
    size_t outBefore = res_.out.size();
    readInto(set, iOut_, ends_.out, res_.out);
    if (cmd_.onOutput && res_.out.size() > outBefore)
      cmd_.onOutput(std::string_view(res_.out).substr(outBefore));
    readInto(set, iErr_, ends_.err, res_.err);
    if (set.ready(iIn_, POLLOUT | POLLERR | POLLHUP)) writeInput();
  }

 private:
  static inline const std::string kNoInput;

  void readInto(const PollSet& set, int idx, Fd& fd, std::string& dst) {
    if (!set.ready(idx, POLLIN | POLLHUP | POLLERR)) return;
    ssize_t r = ::read(fd.fd, buf_, sizeof buf_);
    if (r > 0)
      dst.append(buf_, size_t(r));
    else if (r == 0 || (errno != EINTR && errno != EAGAIN))
      fd.reset();
  }

  void writeInput() {
    ssize_t w = ::write(ends_.in.fd, input_.data() + written_, input_.size() - written_);
    if (w > 0) {
      written_ += size_t(w);
      if (written_ >= input_.size()) ends_.in.reset();
    } else if (w < 0 && errno != EINTR && errno != EAGAIN) {
      ends_.in.reset();  // the child stopped reading
    }
  }

  const Command& cmd_;
  ParentEnds& ends_;
  CommandResult& res_;
  const std::string& input_;
  size_t written_ = 0;
  int iOut_ = -1, iErr_ = -1, iIn_ = -1;
  char buf_[65536];
};

// Whether the child has ended (it stays a zombie until reaped, so its pid and process
// group cannot be taken by another process meanwhile). A pidfd says so by becoming
// readable; without one (a kernel or limit that refuses it) we ask every few ms.
class ExitWatch {
 public:
  // Through syscall(): the C library's pidfd_open is declared without C linkage.
  explicit ExitWatch(pid_t pid) : pid_(pid), pidfd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}

  bool ended() const { return ended_; }
  int watch(PollSet& set) { return idx_ = (ended_ || !pidfd_.valid()) ? -1 : set.add(pidfd_.fd, POLLIN); }
  // The longest poll may wait before the child is asked again; -1 when the pidfd tells.
  int pollCapMs() const { return ended_ || pidfd_.valid() ? -1 : kAskEveryMs; }
  void check(const PollSet& set) {
    if (ended_) return;
    if (pidfd_.valid()) {
      ended_ = set.ready(idx_, POLLIN | POLLHUP | POLLERR);
      return;
    }
    siginfo_t info{};
    int rc = ::waitid(P_PID, id_t(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    // A child that cannot be waited for at all is left to the reap, which reports it.
    ended_ = rc == 0 ? info.si_pid == pid_ : errno != EINTR;
  }

 private:
  static constexpr int kAskEveryMs = 5;
  pid_t pid_;
  Fd pidfd_;
  bool ended_ = false;
  int idx_ = -1;
};

using Clock = std::chrono::steady_clock;

int msUntil(Clock::time_point t, Clock::time_point now) {
  return int(std::chrono::duration_cast<std::chrono::milliseconds>(t - now).count()) + 1;
}

int shorterWait(int a, int b) {
  if (a < 0) return b;
  if (b < 0) return a;
  return std::min(a, b);
}

// Serves the child's streams and watches for its end in one poll, until the streams
// are closed and the child has ended. Past the time limit the child and its process
// group are killed; what still holds the pipes then gets kDrainAfterKillMs more.
void superviseChild(const Command& cmd, pid_t pid, ParentEnds& ends, CommandResult& res) {
  Pump pump(cmd, ends, res);
  ExitWatch exit(pid);
  std::optional<Clock::time_point> deadline;
  if (cmd.timeout) deadline = Clock::now() + *cmd.timeout;
  std::optional<Clock::time_point> drainUntil;

  while (pump.open() || !exit.ended()) {
    int waitMs = -1;
    auto now = Clock::now();
    if (drainUntil) {
      if (now >= *drainUntil) break;
      waitMs = msUntil(*drainUntil, now);
    } else if (deadline) {
      if (now >= *deadline) {
        if (!cmd.inheritStdio) ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        res.timedOut = true;
        drainUntil = now + std::chrono::milliseconds(kDrainAfterKillMs);
        pump.stopInput();
        continue;
      }
      waitMs = msUntil(*deadline, now);
    }
    PollSet set;
    pump.watch(set);
    exit.watch(set);
    if (::poll(set.fds, nfds_t(set.n), shorterWait(waitMs, exit.pollCapMs())) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    pump.serve(set);
    exit.check(set);
  }
}

// Collects the child's exit status into the result.
void reapChild(pid_t pid, CommandResult& res) {
  int status = 0;
  while (true) {
    pid_t w = ::waitpid(pid, &status, 0);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) {
      res.exitCode = -1;
      return;
    }
  }
  if (WIFEXITED(status)) {
    res.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    res.exitCode = -1;
    res.signal = WTERMSIG(status);
  }
}

}  // namespace

CommandResult ProcessRunner::run(const Command& cmd) {
  // Writing to a child that has already closed its standard input must give EPIPE,
  // not end the daemon; children get the default disposition back at spawn.
  static std::once_flag ignorePipe;
  std::call_once(ignorePipe, ignoreSigpipe);

  CommandResult res;
  if (cmd.argv.empty()) {
    res.error = "exec: no command";
    return res;
  }
  ParentEnds ends;
  pid_t pid = spawnChild(cmd, ends, res);
  if (pid < 0) return res;
  res.started = true;
  superviseChild(cmd, pid, ends, res);
  ends = ParentEnds{};
  reapChild(pid, res);
  return res;
}

CommandRunner& processRunner() {
  static ProcessRunner runner;
  return runner;
}

void ignoreSigpipe() { ::signal(SIGPIPE, SIG_IGN); }

Result<uint64_t> raiseOpenFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return Error{"getrlimit: " + errnoText(errno)};
  if (rl.rlim_cur == rl.rlim_max) return uint64_t(rl.rlim_cur);
  rlimit raised{rl.rlim_max, rl.rlim_max};
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) return Error{"setrlimit: " + errnoText(errno)};
  return uint64_t(raised.rlim_cur);
}

Result<std::string> hostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return Error{errnoText(errno)};
  return std::string(buf);
}

}  // namespace tarvo

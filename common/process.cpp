#include "common/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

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
  r.fd = p[0];
  w.fd = p[1];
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

CommandResult ProcessRunner::run(const Command& cmd) {
  // Writing to a child that has already closed its standard input must give EPIPE,
  // not end the daemon; children get the default disposition back below.
  static std::once_flag ignorePipe;
  std::call_once(ignorePipe, ignoreSigpipe);

  CommandResult res;
  if (cmd.argv.empty()) {
    res.error = "exec: no command";
    return res;
  }

  int err = 0;
  Fd inR, inW, outR, outW, errR, errW;
  const bool capture = !cmd.inheritStdio;
  if ((capture && !makePipe(outR, outW, &err)) || (capture && !cmd.mergeOutput && !makePipe(errR, errW, &err)) ||
      (cmd.stdinData && !makePipe(inR, inW, &err))) {
    res.error = fmt::format("pipe: {}", errnoText(err));
    return res;
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (cmd.stdinData)
    posix_spawn_file_actions_adddup2(&fa, inR.fd, 0);
  else
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (capture) {
    posix_spawn_file_actions_adddup2(&fa, outW.fd, 1);
    posix_spawn_file_actions_adddup2(&fa, cmd.mergeOutput ? outW.fd : errW.fd, 2);
  }
  // Whatever the parent has open (a listener, a lock, a descriptor some library made
  // without close-on-exec) stays with the parent.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t def, none;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &def);
  posix_spawnattr_setsigmask(&attr, &none);
  // Its own process group, so a time-out also kills whatever the program started.
  // A child sharing our terminal stays in our group instead.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK |
                                      (capture ? POSIX_SPAWN_SETPGROUP : 0));

  std::vector<std::string> argv = cmd.argv;
  auto cargv = cArgs(argv);
  std::vector<std::string> env;
  std::vector<char*> cenv;
  if (!cmd.extraEnv.empty()) {
    env = childEnv(cmd.extraEnv);
    cenv = cArgs(env);
  }

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, argv[0].c_str(), &fa, &attr, cargv.data(),
                          cmd.extraEnv.empty() ? environ : cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    res.error = startError(argv[0], rc);
    return res;
  }
  res.started = true;

  // Only the child keeps the write ends of its output and the read end of its input.
  outW.reset();
  errW.reset();
  inR.reset();
  if (inW.fd >= 0) ::fcntl(inW.fd, F_SETFL, O_NONBLOCK);

  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> deadline;
  if (cmd.timeout) deadline = Clock::now() + *cmd.timeout;
  std::optional<Clock::time_point> drainUntil;

  const std::string& input = cmd.stdinData ? *cmd.stdinData : std::string();
  size_t written = 0;
  if (inW.fd >= 0 && input.empty()) inW.reset();

  char buf[65536];
  while (outR.fd >= 0 || errR.fd >= 0 || inW.fd >= 0) {
    pollfd pfd[3];
    int n = 0;
    int iOut = -1, iErr = -1, iIn = -1;
    if (outR.fd >= 0) { iOut = n; pfd[n++] = {outR.fd, POLLIN, 0}; }
    if (errR.fd >= 0) { iErr = n; pfd[n++] = {errR.fd, POLLIN, 0}; }
    if (inW.fd >= 0) { iIn = n; pfd[n++] = {inW.fd, POLLOUT, 0}; }

    int waitMs = -1;
    auto now = Clock::now();
    if (drainUntil) {
      if (now >= *drainUntil) break;
      waitMs = int(std::chrono::duration_cast<std::chrono::milliseconds>(*drainUntil - now).count()) + 1;
    } else if (deadline) {
      if (now >= *deadline) {
        if (capture) ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        res.timedOut = true;
        drainUntil = now + std::chrono::milliseconds(kDrainAfterKillMs);
        inW.reset();
        continue;
      }
      waitMs = int(std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - now).count()) + 1;
    }
    int pr = ::poll(pfd, nfds_t(n), waitMs);
    if (pr < 0) {
      if (errno == EINTR) continue;
      break;
    }
    auto readInto = [&](Fd& fd, int idx, std::string& dst) {
      if (idx < 0 || !(pfd[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t r = ::read(fd.fd, buf, sizeof buf);
      if (r > 0)
        dst.append(buf, size_t(r));
      else if (r == 0 || (errno != EINTR && errno != EAGAIN))
        fd.reset();
    };
    size_t outBefore = res.out.size();
    readInto(outR, iOut, res.out);
    if (cmd.onOutput && res.out.size() > outBefore)
      cmd.onOutput(std::string_view(res.out).substr(outBefore));
    readInto(errR, iErr, res.err);
    if (iIn >= 0 && (pfd[iIn].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = ::write(inW.fd, input.data() + written, input.size() - written);
      if (w > 0) {
        written += size_t(w);
        if (written >= input.size()) inW.reset();
      } else if (w < 0 && errno != EINTR && errno != EAGAIN) {
        inW.reset();  // the child stopped reading
      }
    }
  }
  outR.reset();
  errR.reset();
  inW.reset();

  int status = 0;
  while (true) {
    pid_t w;
    if (deadline && !res.timedOut) {
      // Output closed before the child ended: keep honouring the time limit.
      w = ::waitpid(pid, &status, WNOHANG);
      if (w == 0) {
        if (Clock::now() >= *deadline) {
          if (capture) ::kill(-pid, SIGKILL);
          ::kill(pid, SIGKILL);
          res.timedOut = true;
        } else {
          ::usleep(5000);
        }
        continue;
      }
    } else {
      w = ::waitpid(pid, &status, 0);
    }
    if (w == pid) break;
    if (w < 0 && errno != EINTR) {
      res.exitCode = -1;
      return res;
    }
  }
  if (WIFEXITED(status)) {
    res.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    res.exitCode = -1;
    res.signal = WTERMSIG(status);
  }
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

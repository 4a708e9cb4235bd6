// Account sync and remote command execution.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "common/fileutil.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/validate.hpp"
#include "tarvo-boot/handlers.hpp"

namespace tarvo::boot {

namespace {

struct UserSyncPayload {
  std::string username;
  int64_t uid = 0;
  std::string password;
  std::string sshKey;
  bool isSudoer = false;
  static void fields(auto& s, auto& v) {
    v("username", s.username);
    v("uid", s.uid);
    v("password", s.password);
    v("ssh_key", s.sshKey);
    v("is_sudoer", s.isSudoer);
  }
};

struct ExecPayload {
  std::string command;
  static void fields(auto& s, auto& v) { v("command", s.command); }
};

bool isSymlink(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

Command argvCommand(std::vector<std::string> argv, bool merge = false) {
  Command c;
  c.argv = std::move(argv);
  c.mergeOutput = merge;
  return c;
}

void authorizeKey(const BootContext& ctx, const UserSyncPayload& p) {
  const std::string home = p.username == "root" ? ctx.layout.rootHome : ctx.layout.homeBase + "/" + p.username;
  const std::string dir = home + "/.ssh";
  const std::string file = dir + "/authorized_keys";
  makeDirs(dir, 0700);

  // The directory and the file belong to the user, and the agent runs as root: never
  // write, chmod or chown through a link the user may have planted there.
  if (isSymlink(home) || isSymlink(dir) || isSymlink(file)) return;

  const std::string existing = readFile(file).value_or("");
  if (existing.find(p.sshKey) == std::string::npos) {
    int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      // A last line without its line feed would otherwise merge with the new key.
      std::string line = (!existing.empty() && existing.back() != '\n' ? "\n" : "") + p.sshKey + "\n";
      [[maybe_unused]] ssize_t n = ::write(fd, line.data(), line.size());
      ::close(fd);
    }
  }

  const std::string owner = std::to_string(p.uid) + ":" + std::to_string(p.uid);
  ctx.runner->run(argvCommand({"chmod", "700", dir}));
  ctx.runner->run(argvCommand({"chmod", "600", file}));
  ctx.runner->run(argvCommand({"chown", "-R", owner, dir}));
}

void grantSudo(const BootContext& ctx, const std::string& user) {
  const std::string target = ctx.layout.sudoersDir + "/tarvo-" + user;
  // A temporary name of this request's own, created exclusively, so two concurrent
  // syncs never check or rename each other's half-written file. sudo skips names
  // with a dot, so it never reads the temporary file either.
  static std::atomic<unsigned long> counter{0};
  const std::string tmp =
      target + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(++counter);
  const std::string line = user + " ALL=(ALL:ALL) NOPASSWD: ALL\n";

  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0440);
  if (fd < 0) return;
  bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  if (::close(fd) != 0) written = false;
  if (!written) {
    ::unlink(tmp.c_str());
    return;
  }
  if (!ctx.runner->run(argvCommand({"visudo", "-cf", tmp})).ok()) {
    ::unlink(tmp.c_str());
    logf("[ERROR] Invalid sudoers syntax for user {}", user);
    return;
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return;
  }
  ::chmod(target.c_str(), 0440);
}

}  // namespace

bool safeUserName(std::string_view name) { return validate::userName(name); }

void handleUserSync(const BootContext& ctx, const http::Request& req, http::Response& res) {
  if (req.method != "POST") {
    http::plainError(res, 405);
    return;
  }
  UserSyncPayload p;
  if (!json::fromJson(req.body, p).ok()) {
    http::plainError(res, 400);
    return;
  }
  if (p.username.empty() || p.uid <= 0 || !safeUserName(p.username)) {
    http::errorReply(res, 400, "Invalid username or UID");
    return;
  }
  // The hash goes to chpasswd as one "user:hash" input line.
  if (p.password.find_first_of("\r\n") != std::string::npos) {
    http::errorReply(res, 400, "Invalid password hash: line breaks are not allowed");
    return;
  }

  const std::string& user = p.username;
  if (!ctx.runner->run(argvCommand({"id", "-u", user})).ok()) {
    CommandResult add = ctx.runner->run(
        argvCommand({"useradd", "-u", std::to_string(p.uid), "-m", "-s", "/bin/bash", user}, true));
    if (!add.ok()) {
      http::errorReply(res, 500, fmt::format("Failed to create user: {} - {}", add.errorText(), add.out));
      return;
    }
  }

  if (!p.password.empty()) {
    Command chpasswd = argvCommand({"chpasswd", "-e"}, true);
    chpasswd.stdinData = user + ":" + p.password + "\n";
    CommandResult pw = ctx.runner->run(chpasswd);
    if (!pw.ok()) logf("[WARNING] Failed to set password hash for {}: {} - {}", user, pw.errorText(), pw.out);
  }

  if (!p.sshKey.empty()) authorizeKey(ctx, p);

  if (p.isSudoer) {
    grantSudo(ctx, user);
  } else {
    const std::string target = ctx.layout.sudoersDir + "/tarvo-" + user;
    if (pathExists(target)) ::unlink(target.c_str());
  }

  http::jsonReply(res, 200, R"({"status": "success", "message": "user synchronized securely"})");
}

void handleClusterExec(const BootContext& ctx, const http::Request& req, http::Response& res) {
  if (req.method != "POST") {
    http::plainError(res, 405);
    return;
  }
  ExecPayload p;
  if (!json::fromJson(req.body, p).ok() || p.command.empty()) {
    http::plainError(res, 400);
    return;
  }
  // Running a shell command is this route's job; no time limit, no standard input.
  CommandResult r = ctx.runner->run(argvCommand({"bash", "-c", p.command}));
  int exitCode = 0;
  if (!r.started) exitCode = 1;
  else if (r.signal != 0) exitCode = -1;
  else exitCode = r.exitCode;

  json::Writer w;
  w.beginObject();
  w.key("exit_code");
  w.integer(exitCode);
  w.key("stderr");
  w.string(r.started ? r.err : "");
  w.key("stdout");
  w.string(r.started ? r.out : "");
  w.endObject();
  http::jsonReply(res, 200, w.take() + "\n");
}

}  // namespace tarvo::boot

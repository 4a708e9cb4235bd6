// Account sync and remote command execution.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>

#include "common/cluster_exec.hpp"
#include "common/fd.hpp"
#include "common/fileutil.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/textfmt.hpp"
#include "common/validate.hpp"
#include "tarvo-boot/handlers.hpp"

namespace tarvo::boot {

namespace {

Command argvCommand(std::vector<std::string> argv, bool merge = false) {
  Command c;
  c.argv = std::move(argv);
  c.mergeOutput = merge;
  return c;
}

struct AccountIds {
  uid_t uid = 0;
  gid_t gid = 0;
};

std::optional<unsigned long> parseId(const std::string& text) {
  std::string t = trimSpace(text);
  if (t.empty() || t.size() > 10 || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  unsigned long v = std::stoul(t);
  if (v > 0xfffffffeUL) return std::nullopt;
  return v;
}

// A directory entry below dirfd, made if missing, opened without following a link.
// *created tells whether this call made it.
Fd subdirectory(int dirfd, const char* name, bool* created = nullptr) {
  bool made = ::mkdirat(dirfd, name, 0700) == 0;
  if (created) *created = made;
  return Fd(::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// chown -R over descriptors: links are changed themselves, never followed, and a file
// with other hard links (which may be another user's or root's file) is left alone.
void chownTree(int dirfd, AccountIds ids, int depth) {
  [[maybe_unused]] int r = ::fchown(dirfd, ids.uid, ids.gid);
  if (depth == 0) return;
  Fd list(::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!list.valid()) return;
  DIR* d = ::fdopendir(list.fd);
  if (!d) return;
  list.release();  // the directory stream owns it now
  while (struct dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    Fd entry(::openat(dirfd, e->d_name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st{};
    if (!entry.valid() || ::fstat(entry.fd, &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      Fd sub(::openat(entry.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (sub.valid()) chownTree(sub.fd, ids, depth - 1);
    } else if (!S_ISREG(st.st_mode) || st.st_nlink == 1) {
      r = ::fchownat(entry.fd, "", ids.uid, ids.gid, AT_EMPTY_PATH);
    }
  }
  ::closedir(d);
}

// authorized_keys is the user's own file: one that is absurdly large (a sparse file, say)
// is left alone rather than read whole as root.
constexpr size_t kMaxAuthorizedKeysBytes = 1 << 20;

void authorizeKey(const BootContext& ctx, const std::string& user, const std::string& key, AccountIds ids) {
  // The base ("/home", or root's home) is the host's own. Every level below it belongs
  // to the user, who may swap any of them for a link at any moment, so each is opened
  // from its parent's descriptor without following links, and modes and owners are set
  // on the descriptors, never by path.
  const bool isRoot = user == "root";
  const std::string& base = isRoot ? ctx.layout.rootHome : ctx.layout.homeBase;
  ignoreResult(makeDirs(base, 0700), "opening it below reports a missing base");
  Fd home(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!home.valid()) return;
  bool homeCreated = false;
  if (!isRoot) {
    home = subdirectory(home.fd, user.c_str(), &homeCreated);
    if (!home.valid()) return;
  }
  Fd dir = subdirectory(home.fd, ".ssh");
  if (!dir.valid()) return;
  Fd file(::openat(dir.fd, "authorized_keys", O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  struct stat st{};
  // A FIFO, a device or a second name of another file is never read, written or chowned.
  if (!file.valid() || ::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) return;

  const Result<std::string> read = readFd(file.fd, kMaxAuthorizedKeysBytes, "authorized_keys");
  if (!read) return;
  const std::string& existing = *read;
  if (existing.find(key) == std::string::npos) {
    // A last line without its line feed would otherwise merge with the new key.
    std::string line = (!existing.empty() && existing.back() != '\n' ? "\n" : "") + key + "\n";
    ignoreResult(writeAll(file.fd, line), "a key not written is written by the next sync");
  }

  ::fchmod(dir.fd, 0700);
  ::fchmod(file.fd, 0600);
  // A home made here would otherwise be root's, and the user could not reach the key.
  if (homeCreated) [[maybe_unused]] int r = ::fchown(home.fd, ids.uid, ids.gid);
  chownTree(dir.fd, ids, 8);
}

void grantSudo(const BootContext& ctx, const std::string& user) {
  const std::string target = ctx.layout.sudoersDir + "/" + sudoDropInName(user);
  // A temporary name of this request's own, created exclusively, so two concurrent
  // syncs never check or rename each other's half-written file. sudo skips names
  // with a dot, so it never reads the temporary file either.
  static std::atomic<unsigned long> counter{0};
  const std::string tmp =
      target + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(++counter);
  const std::string line = user + " ALL=(ALL:ALL) NOPASSWD: ALL\n";

  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0440));
  if (!fd.valid()) return;
  bool written = ::write(fd.fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  if (fd.close() != 0) written = false;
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

std::string sudoDropInName(std::string_view user) {
  // sudo reads no file of its drop-in directory whose name holds a dot, so a grant
  // written under "tarvo-joe.smith" would do nothing. The dot is written as "%2E";
  // no user name holds a "%", so every name still has a file of its own.
  std::string name = "tarvo-";
  for (char c : user) {
    if (c == '.') name += "%2E";
    else name += c;
  }
  return name;
}

bool safeUserName(std::string_view name) { return validate::userName(name); }

void handleUserSync(const BootContext& ctx, const http::Request& req, http::Response& res) {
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

  // Refused before anything changes: the grant line would give root to every account,
  // or to whoever the alias names.
  if (p.is_sudoer && validate::sudoersAliasName(p.username)) {
    http::errorReply(res, 400,
                     fmt::format("Invalid username for sudo rights: sudo would read {} as an alias, not as a user",
                                 tarvo::quoted(p.username)));
    return;
  }

  const std::string& user = p.username;
  CommandResult idUser = ctx.runner->run(argvCommand({"id", "-u", user}));
  // The SSH directory goes to the account's own ids: for an existing account (root
  // included) the uid of the request may be anyone's.
  std::optional<unsigned long> ownerUid;
  if (idUser.ok()) {
    ownerUid = parseId(idUser.out);
  } else {
    CommandResult add = ctx.runner->run(
        argvCommand({"useradd", "-u", std::to_string(p.uid), "-m", "-s", "/bin/bash", user}, true));
    if (!add.ok()) {
      http::errorReply(res, 500, fmt::format("Failed to create user: {} - {}", add.errorText(), add.out));
      return;
    }
    ownerUid = static_cast<unsigned long>(p.uid);
  }

  if (!p.password.empty()) {
    Command chpasswd = argvCommand({"chpasswd", "-e"}, true);
    chpasswd.stdinData = user + ":" + p.password + "\n";
    CommandResult pw = ctx.runner->run(chpasswd);
    if (!pw.ok()) logf("[WARNING] Failed to set password hash for {}: {} - {}", user, pw.errorText(), pw.out);
  }

  if (!p.ssh_key.empty()) {
    // Without the account's ids the key is skipped rather than given to a guessed owner.
    CommandResult idGroup = ctx.runner->run(argvCommand({"id", "-g", user}));
    std::optional<unsigned long> ownerGid = idGroup.ok() ? parseId(idGroup.out) : std::nullopt;
    if (ownerUid && ownerGid)
      authorizeKey(ctx, user, p.ssh_key, {static_cast<uid_t>(*ownerUid), static_cast<gid_t>(*ownerGid)});
  }

  if (p.is_sudoer) {
    grantSudo(ctx, user);
  } else {
    const std::string target = ctx.layout.sudoersDir + "/" + sudoDropInName(user);
    if (pathExists(target)) ::unlink(target.c_str());
  }

  http::jsonReply(res, 200, R"({"status": "success", "message": "user synchronized securely"})");
}

void handleClusterExec(const BootContext& ctx, const http::Request& req, http::Response& res) {
  ExecCommandRequest p;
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

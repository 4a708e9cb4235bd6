#include "tarvocmd/tool.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <map>
#include <sstream>

#include <fmt/format.h>

#include "common/fd.hpp"
#include "common/fileutil.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "common/textfmt.hpp"
#include "common/validate.hpp"

namespace tarvo::cmd {

namespace {

constexpr const char* kUsage =
    "Usage: tarvocmd <subcommand> [options]\n"
    "\n"
    "Subcommands:\n"
    "  exec \"<command>\"\n"
    "      Executes a shell command in parallel across all cluster nodes.\n"
    "      Example: tarvocmd exec \"uptime\"\n"
    "\n"
    "  syncuser <username>\n"
    "      Automatically reads UID, password hash, keys, and sudo status, \n"
    "      then synchronizes the user across all cluster nodes.\n"
    "      Example: tarvocmd syncuser opuser\n";

const std::string kRule(54, '=');

// Key files and authorized_keys are small; anything larger is not one.
constexpr size_t kMaxKeyFile = 1 << 20;

struct StateNode {
  std::string host_ip;
  static void fields(auto& s, auto& v) { v("host_ip", s.host_ip); }
};

struct StateNodes {
  std::map<std::string, StateNode> nodes;
  static void fields(auto& s, auto& v) { v("nodes", s.nodes); }
};

struct Agents {
  std::vector<FanOutHost> hosts;
  std::shared_ptr<http::HttpClient> client;
  std::string token;
};

// Host name to address from the state file; false after the message when it cannot be
// read or parsed.
bool getClusterNodes(CmdEnv& env, std::vector<FanOutHost>& hosts) {
  const std::string path = env.layout.stateFile();
  auto text = readSharedFile(path, kMaxStateFileBytes);
  if (!text) {
    env.err << fmt::format("Error reading cluster state file {}: {}\n", path, text.error());
    return false;
  }
  StateNodes state;
  auto parsed = json::fromJson(*text, state);
  if (!parsed.ok()) {
    env.err << fmt::format("Error parsing cluster state JSON: {}\n", parsed.error);
    return false;
  }
  for (const auto& [name, node] : state.nodes)
    if (!node.host_ip.empty()) hosts.push_back({name, node.host_ip});
  return true;
}

// The cluster CA when it holds a certificate, else the system's roots, never no check;
// the host's own certificate when it loads, else none.
http::ClientOptions bootClientOptions(const Layout& layout) {
  http::ClientOptions opts;
  opts.timeLimit = kAgentTimeLimit;
  if (auto ca = http::loadClientTls(layout.hostCaFile())) opts.tls = *ca;
  if (auto own = http::loadClientTls("", layout.hostCertFile(), layout.hostKeyFile()))
    opts.tls.clientCert = own->clientCert;
  return opts;
}

bool getBootClient(CmdEnv& env, Agents& agents) {
  if (!getClusterNodes(env, agents.hosts)) return false;
  agents.token = readToken(env.layout.bootToken()).valueOr("");
  agents.client = env.makeClient(bootClientOptions(env.layout));
  return true;
}

Result<http::ClientAnswer> postToAgent(const CmdEnv& env, const Agents& agents, const FanOutHost& host,
                                       const char* path, const std::string& body) {
  http::ClientRequest req;
  req.method = "POST";
  req.url = "https://" + http::urlHost(host.address) + ":" + std::to_string(env.bootPort) + path;
  req.headers.emplace_back("Content-Type", "application/json");
  if (!agents.token.empty()) req.headers.emplace_back("Authorization", "Bearer " + agents.token);
  req.body = body;
  return agents.client->send(req);
}

Command argvCommand(std::vector<std::string> argv) {
  Command c;
  c.argv = std::move(argv);
  return c;
}

bool isLink(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// A directory entry below dirfd, opened without following a link; made first (0700)
// when missing, *created telling so.
Fd openSubdirectory(int dirfd, const char* name, bool* created) {
  *created = ::mkdirat(dirfd, name, 0700) == 0;
  return Fd(::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// A plain file with no other name below dirfd, opened without following a link or
// blocking on a FIFO; invalid otherwise.
Fd openKeyFile(int dirfd, const char* name, int flags) {
  Fd fd(::openat(dirfd, name, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) return Fd();
  return fd;
}

Result<std::string> readKeyFile(int dirfd, const char* name) {
  Fd fd = openKeyFile(dirfd, name, O_RDONLY);
  if (!fd.valid()) return Error{Code::kNotFound, std::string("open ") + name + ": not a plain file of its own"};
  return readFd(fd.fd, kMaxKeyFile, name);
}

// Makes sure the user has a key pair and that its public key is authorized, and returns
// the first authorized key. Every level below the host's own base belongs to the user,
// who may swap any of them for a link at any moment: root reaches them only through
// descriptors opened without following links, and the tools that work by path run as
// the user, so a link can only lead where the user could write anyway.
std::string prepareUserKey(CmdEnv& env, const std::string& user, const std::string& uid) {
  const bool isRoot = user == "root";
  const std::string home = isRoot ? env.layout.rootHome : env.layout.homeBase + "/" + user;
  const std::string dir = home + "/.ssh";
  const std::string priv = dir + "/id_rsa";
  const std::string auth = dir + "/authorized_keys";
  for (const std::string& p : isRoot ? std::vector{dir, auth} : std::vector{home, dir, auth}) {
    if (isLink(p)) {
      env.err << fmt::format("[TARVOCMD] SSH key of '{}' left alone: {} is a symbolic link\n", user, p);
      return "";
    }
  }
  const std::string& base = isRoot ? env.layout.rootHome : env.layout.homeBase;
  ignoreResult(makeDirs(base, 0700), "opening it below reports a missing base");
  Fd at(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const auto owner = static_cast<uid_t>(std::stoul(uid));
  bool created = false;
  // A directory made here would be root's, and the user's own tools could not write in it.
  if (at.valid() && !isRoot) {
    at = openSubdirectory(at.fd, user.c_str(), &created);
    if (at.valid() && created) [[maybe_unused]] int r = ::fchown(at.fd, owner, owner);
  }
  if (!at.valid()) return "";
  Fd ssh = openSubdirectory(at.fd, ".ssh", &created);
  if (!ssh.valid()) return "";
  if (created) [[maybe_unused]] int r = ::fchown(ssh.fd, owner, owner);

  struct stat st {};
  if (::fstatat(ssh.fd, "id_rsa.pub", &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
    env.out << fmt::format("[TARVOCMD] Generating automated SSH key pair for '{}'...\n", user);
    env.out.flush();
    auto asUser = [&](std::vector<std::string> argv) {
      argv.insert(argv.begin(), {"runuser", "-u", user, "--"});
      ignoreResult(env.runner.run(argvCommand(std::move(argv))), "the key read back below decides what is reported");
    };
    asUser({"ssh-keygen", "-t", "rsa", "-b", "4096", "-N", "", "-f", priv});
    asUser({"chown", "-R", uid + ":" + uid, dir});
    asUser({"chmod", "700", dir});
    asUser({"chmod", "600", priv});
    asUser({"chmod", "644", priv + ".pub"});
  }

  if (auto pubKey = readKeyFile(ssh.fd, "id_rsa.pub")) {
    const std::string key = trimSpace(*pubKey);
    Fd fd = openKeyFile(ssh.fd, "authorized_keys", O_RDWR | O_APPEND | O_CREAT);
    Result<std::string> existing =
        fd.valid() ? readFd(fd.fd, kMaxKeyFile, auth) : Result<std::string>(Error{Code::kNotFound, auth});
    if (existing && existing->find(key) == std::string::npos) {
      // A last line without its line feed would otherwise run into the new key.
      const std::string line = (!existing->empty() && existing->back() != '\n' ? "\n" : "") + key + "\n";
      ignoreResult(writeAll(fd.fd, line), "the key read back below decides what is reported");
      [[maybe_unused]] int r = ::fchown(fd.fd, owner, owner);
    }
  }
  auto authorized = readKeyFile(ssh.fd, "authorized_keys");
  return authorized ? firstAuthorizedKey(*authorized) : "";
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string withoutTrailingLineFeeds(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

}  // namespace

std::string printNodeResult(const NodeExecResult& r) {
  const std::string status = r.exit_code == 0 && r.error.empty()
                                 ? "OK"
                                 : fmt::format("FAILED (Exit Code: {})", r.exit_code);
  std::string out = "\n" + kRule + "\n" + fmt::format(" NODE: {} | STATUS: {}\n", r.node_id, status) + kRule + "\n";
  if (!r.error.empty()) out += fmt::format("[NET/AGENT ERROR]: {}\n", r.error);
  if (!trimSpace(r.out).empty()) out += fmt::format("[STDOUT]:\n{}\n", withoutTrailingLineFeeds(r.out));
  if (!trimSpace(r.err).empty()) out += fmt::format("[STDERR]:\n{}\n", withoutTrailingLineFeeds(r.err));
  return out;
}

bool groupsGrantSudo(const std::string& groupsOutput) {
  std::string list = groupsOutput;
  if (size_t sep = list.find(" : "); sep != std::string::npos) list = list.substr(sep + 3);
  std::istringstream words(list);
  for (std::string g; words >> g;)
    if (g == "sudo" || g == "wheel") return true;
  return false;
}

std::string firstAuthorizedKey(const std::string& text) {
  for (const std::string& line : lines(text)) {
    std::string t = trimSpace(line);
    if (!t.empty() && t[0] != '#') return t;
  }
  return "";
}

std::string shadowHash(const std::string& shadow, const std::string& user) {
  for (const std::string& line : lines(shadow)) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    if (line.compare(0, colon, user) != 0 || colon != user.size()) continue;
    size_t end = line.find(':', colon + 1);
    return line.substr(colon + 1, end == std::string::npos ? std::string::npos : end - colon - 1);
  }
  return "";
}

int executeClusterCommand(CmdEnv& env, const std::string& command) {
  Agents agents;
  if (!getBootClient(env, agents)) return 1;
  env.out << fmt::format("[TARVOCMD] Executing command in parallel across {} nodes: {}\n", agents.hosts.size(),
                         command);
  env.out.flush();
  const std::string body = json::toJson(ExecCommandRequest{command});
  auto results = fanOut(agents.hosts, [&](const FanOutHost& host) {
    auto r = postToAgent(env, agents, host, kAgentExecPath, body);
    if (!r) return execTransportFailure(host.name, r.error());
    return execAnswer(host.name, r->status, r->body);
  });
  for (const auto& r : results) env.out << printNodeResult(r);
  env.out << "\n[TARVOCMD] Command execution completed.\n";
  return 0;
}

int syncUserAutomatic(CmdEnv& env, const std::string& user) {
  // The name becomes an argument of id and groups and a path element of the home.
  if (!validate::userName(user)) {
    env.err << fmt::format("Error: local user '{}' does not exist: {}\n", user, "invalid user name");
    return 1;
  }
  CommandResult id = env.runner.run(argvCommand({"id", "-u", user}));
  if (!id.ok()) {
    env.err << fmt::format("Error: local user '{}' does not exist: {}\n", user, id.errorText());
    return 1;
  }
  const std::string uidText = trimSpace(id.out);
  int64_t uid = 0;
  auto [end, ec] = std::from_chars(uidText.data(), uidText.data() + uidText.size(), uid);
  if (uidText.empty() || ec != std::errc() || end != uidText.data() + uidText.size()) {
    env.err << fmt::format("Failed to parse UID: parsing {}: invalid syntax\n", tarvo::quoted(uidText));
    return 1;
  }

  UserSyncPayload payload;
  payload.username = user;
  payload.uid = uid;
  if (auto shadow = readFile(env.shadowFile)) payload.password = shadowHash(*shadow, user);
  payload.ssh_key = prepareUserKey(env, user, std::to_string(uid));
  CommandResult groups = env.runner.run(argvCommand({"groups", user}));
  payload.is_sudoer = (groups.ok() && groupsGrantSudo(groups.out)) ||
                      pathExists(env.layout.sudoersDir + "/" + user);

  Agents agents;
  if (!getBootClient(env, agents)) return 1;
  env.out << fmt::format("[TARVOCMD] Synchronizing user '{}' (UID: {}, Sudoer: {}) across {} cluster nodes...\n",
                         user, uid, boolText(payload.is_sudoer), agents.hosts.size());
  env.out.flush();
  const std::string body = json::toJson(payload);
  auto results = fanOut(agents.hosts, [&](const FanOutHost& host) {
    auto r = postToAgent(env, agents, host, kAgentUserSyncPath, body);
    if (!r) return execTransportFailure(host.name, r.error());
    if (r->status != 200) return execTransportFailure(host.name, fmt::format("HTTP {}: {}", r->status, r->body));
    NodeExecResult ok;
    ok.node_id = host.name;
    return ok;
  });
  for (const auto& r : results) {
    if (r.error.empty()) env.out << fmt::format(" -> Node [{}]: SUCCESS\n", r.node_id);
    else env.out << fmt::format(" -> Node [{}]: FAILED ({})\n", r.node_id, r.error);
  }
  env.out << "[TARVOCMD] User synchronization completed.\n";
  return 0;
}

int runTarvocmd(const std::vector<std::string>& args, CmdEnv& env) {
  const std::string sub = args.empty() ? "" : args[0];
  if (sub == "exec") {
    if (args.size() < 2) {
      env.out << "Error: please specify the command enclosed in quotes.\n";
      return 1;
    }
    std::string command = args[1];
    for (size_t i = 2; i < args.size(); ++i) command += " " + args[i];
    return executeClusterCommand(env, command);
  }
  if (sub == "syncuser") {
    if (args.size() < 2) {
      env.out << "Error: please specify the username to synchronize.\n";
      return 1;
    }
    return syncUserAutomatic(env, args[1]);
  }
  env.out << kUsage;
  return 1;
}

}  // namespace tarvo::cmd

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
  std::string why;
  auto text = readFile(path, &why);
  if (!text) {
    env.err << fmt::format("Error reading cluster state file {}: {}\n", path, why);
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
  agents.token = readToken(env.layout.bootToken()).value_or("");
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

// A file opened for reading and appending without following a link in its last
// component and only when it is a plain file; invalid otherwise (errno kept).
Fd openPlainFile(const std::string& path, int flags) {
  Fd fd(::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.fd, &st) != 0) return Fd();
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return Fd();
  }
  return fd;
}

bool isLink(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Makes sure the user has a key pair and that its public key is authorized, and returns
// the first authorized key. These steps run as root in a home the user owns, so none of
// them is taken through a link the user may have put in the key path.
std::string prepareUserKey(CmdEnv& env, const std::string& user, const std::string& uid) {
  const bool isRoot = user == "root";
  const std::string home = isRoot ? env.layout.rootHome : env.layout.homeBase + "/" + user;
  const std::string dir = home + "/.ssh";
  const std::string priv = dir + "/id_rsa";
  const std::string pub = dir + "/id_rsa.pub";
  const std::string auth = dir + "/authorized_keys";
  for (const std::string& p : isRoot ? std::vector{dir, auth} : std::vector{home, dir, auth}) {
    if (isLink(p)) {
      env.err << fmt::format("[TARVOCMD] SSH key of '{}' left alone: {} is a symbolic link\n", user, p);
      return "";
    }
  }
  makeDirs(dir, 0700);

  if (!pathExists(pub)) {
    env.out << fmt::format("[TARVOCMD] Generating automated SSH key pair for '{}'...\n", user);
    env.out.flush();
    constexpr std::string_view why = "the key read back below decides what is reported";
    ignoreResult(env.runner.run(argvCommand({"ssh-keygen", "-t", "rsa", "-b", "4096", "-N", "", "-f", priv})), why);
    ignoreResult(env.runner.run(argvCommand({"chown", "-R", uid + ":" + uid, dir})), why);
    ignoreResult(env.runner.run(argvCommand({"chmod", "700", dir})), why);
    ignoreResult(env.runner.run(argvCommand({"chmod", "600", priv})), why);
    ignoreResult(env.runner.run(argvCommand({"chmod", "644", pub})), why);
  }

  if (auto pubKey = readRegularFile(pub, kMaxKeyFile)) {
    const std::string key = trimSpace(*pubKey);
    bool missing = false;
    auto existing = readRegularFile(auth, kMaxKeyFile, nullptr, &missing);
    if (existing || missing) {
      const std::string text = existing.value_or("");
      if (text.find(key) == std::string::npos) {
        Fd fd = openPlainFile(auth, O_WRONLY | O_APPEND | O_CREAT);
        if (fd.valid()) {
          // A last line without its line feed would otherwise run into the new key.
          const std::string line = (!text.empty() && text.back() != '\n' ? "\n" : "") + key + "\n";
          [[maybe_unused]] ssize_t n = ::write(fd.fd, line.data(), line.size());
          ignoreResult(env.runner.run(argvCommand({"chown", uid + ":" + uid, auth})), "the key is in place either way");
        }
      }
    }
  }
  auto authorized = readRegularFile(auth, kMaxKeyFile);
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

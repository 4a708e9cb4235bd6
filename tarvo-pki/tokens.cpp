#include "tarvo-pki/tokens.hpp"

#include <openssl/rand.h>

#include "common/fileutil.hpp"
#include "common/textfmt.hpp"
#include "tarvo-pki/certs.hpp"

namespace tarvo::pki {

Result<std::string> newTokenText() {
  unsigned char bytes[32];
  if (RAND_priv_bytes(bytes, sizeof bytes) != 1) return Error{opensslErrors("random source failed")};
  static const char hex[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * sizeof bytes + 1);
  for (unsigned char b : bytes) {
    text += hex[b >> 4];
    text += hex[b & 0x0f];
  }
  text += '\n';
  return text;
}

Result<void> writeNewToken(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto made = makeDirs(path.substr(0, slash), 0755); !made) return made;
  }
  auto token = newTokenText();
  if (!token) return token.err();
  return writeSecretFile(path, *token);
}

ToOption scanToOption(const std::vector<std::string>& args) {
  ToOption opt;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "--to") continue;
    if (i + 1 >= args.size()) {
      opt.error = "--to requires a value (a host, or a comma-separated list of hosts)";
      return opt;
    }
    opt.value = args[++i];
  }
  return opt;
}

std::vector<std::string> splitHostList(const std::string& list) {
  std::vector<std::string> hosts;
  size_t start = 0;
  for (;;) {
    size_t comma = list.find(',', start);
    std::string part = trimSpace(std::string_view(list).substr(
        start, comma == std::string::npos ? std::string::npos : comma - start));
    if (!part.empty()) hosts.push_back(std::move(part));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return hosts;
}

void distribute(const std::vector<std::string>& hosts, const std::string& dir,
                const std::vector<std::string>& files, CommandRunner& runner, std::ostream& out,
                std::ostream& err) {
  std::string fileList;
  for (const auto& f : files) {
    if (!fileList.empty()) fileList += ", ";
    fileList += f;
  }
  for (const auto& host : hosts) {
    const std::string target = "root@" + host;
    out << "Copying to " << target << ":" << dir << "/ ..." << std::endl;

    Command mkdir;
    mkdir.argv = {"ssh", "-o", "BatchMode=yes", "-o", "ConnectTimeout=5", target,
                  "mkdir -p '" + dir + "'"};
    mkdir.mergeOutput = true;
    CommandResult r = runner.run(mkdir);
    if (!r.ok()) {
      err << "[ERROR] Could not reach " << target
          << " over SSH (check key-based access): " << r.errorText() << "\n"
          << r.out << std::endl;
      continue;
    }

    Command copy;
    copy.argv = {"scp", "-q"};
    copy.argv.insert(copy.argv.end(), files.begin(), files.end());
    copy.argv.push_back(target + ":" + dir + "/");
    copy.mergeOutput = true;
    r = runner.run(copy);
    if (!r.ok()) {
      err << "[ERROR] scp to " << host << " failed: " << r.errorText() << "\n"
          << r.out << std::endl;
      continue;
    }
    out << "  OK: " << fileList << " -> " << host << ":" << dir << "/" << std::endl;
  }
}

}  // namespace tarvo::pki

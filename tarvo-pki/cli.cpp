#include "tarvo-pki/cli.hpp"

#include <algorithm>

#include "common/fileutil.hpp"
#include "tarvo-pki/certs.hpp"
#include "tarvo-pki/tokens.hpp"

namespace tarvo::pki {

namespace {

void usage(std::ostream& err) {
  err << "Usage: tarvo-pki {ca [--force] |\n"
         "                   node <name> [extra SANs...] |\n"
         "                   cockpit <name> [extra SANs...] |\n"
         "                   token [--to host1,host2,...] |\n"
         "                   api-token [--to host1,host2,...]}"
      << std::endl;
}

// The one way errors end the program.
int fatal(const PkiEnv& env, const std::string& message) {
  env.err << "[FATAL] " << message << std::endl;
  return 1;
}

int cmdCa(const std::vector<std::string>& args, const PkiEnv& env) {
  const Layout& l = env.layout;
  bool force = std::find(args.begin(), args.end(), "--force") != args.end();
  if (auto r = makeDirs(l.pkiDir(), 0700); !r)
    return fatal(env, "unable to create " + l.pkiDir() + " (is shared storage mounted?): " + r.error());

  // Either file counts: a leftover key alone still means certificates may exist that
  // a new CA would orphan.
  if (pathExists(l.caCertFile()) || pathExists(l.caKeyFile())) {
    if (!force) {
      env.err << "[FATAL] A CA already exists at " << l.caCertFile() << " / ca.key.\n"
              << "Regenerating it would invalidate every certificate already signed by the current CA\n"
                 "(every node's boot.crt, every Cockpit certificate) - they would all need to be reissued.\n"
                 "Since the CA lives on shared storage, this check protects the WHOLE cluster, not just\n"
                 "this node - running 'ca' from a different node will still correctly detect it.\n"
                 "If you really intend to replace the CA cluster-wide, rerun as: tarvo-pki ca --force"
              << std::endl;
      return 1;
    }
    env.err << "[WARNING] --force given: overwriting the existing CA. Every node's certificate must be\n"
               "reissued (node/cockpit subcommands, run locally on each node) after this."
            << std::endl;
  }

  auto key = generateRsaKey(kCaKeyBits);
  if (!key) return fatal(env, "generating CA key: " + key.error());
  auto serial = randomSerial();
  if (!serial) return fatal(env, "generating serial number: " + serial.error());
  auto cert = buildCaCertificate(key->get(), serial->get(), env.now);
  if (!cert) return fatal(env, "creating CA certificate: " + cert.error());
  std::string keyPem = privateKeyPem(key->get());
  std::string certPem = certificatePem(cert->get());
  if (keyPem.empty() || certPem.empty())
    return fatal(env, "creating CA certificate: " + opensslErrors("PEM encoding failed"));

  if (auto r = writeSecretFile(l.caKeyFile(), keyPem); !r)
    return fatal(env, "writing " + l.caKeyFile() + ": " + r.error());
  if (auto r = writePublicPkiFile(l.caCertFile(), certPem); !r)
    return fatal(env, "writing " + l.caCertFile() + ": " + r.error());

  env.out << "CA generated on shared storage: " << l.caCertFile() << " (private key: "
          << l.caKeyFile() << ").\n\n"
          << "This only needs to be done ONCE, ever, for the whole cluster - shared storage means\n"
             "every node can already reach it. Next, on EVERY node (including this one), run locally:\n"
             "  tarvo-pki node $(hostname) <management-IP>\n"
             "  tarvo-pki cockpit $(hostname) <management-IP>\n"
             "Each node signs its own certificate and installs a local copy of ca.crt automatically -\n"
             "nothing needs to be copied between nodes for this part."
          << std::endl;
  return 0;
}

// Both CA files present and loadable; else the fatal status with the message printed.
std::optional<CertAuthority> requireCa(const PkiEnv& env) {
  const Layout& l = env.layout;
  if (!pathExists(l.caCertFile()) || !pathExists(l.caKeyFile())) {
    fatal(env, "CA not found in " + l.pkiDir() +
                   " (is shared storage mounted?). Run 'tarvo-pki ca' first (once, cluster-wide).");
    return std::nullopt;
  }
  auto ca = loadCa(l.caCertFile(), l.caKeyFile());
  if (!ca) {
    fatal(env, "loading CA from shared storage: " + ca.error());
    return std::nullopt;
  }
  return std::move(*ca);
}

Result<void> copyCaLocally(const Layout& l) {
  auto data = readSharedFile(l.caCertFile(), kMaxPemFileBytes);
  if (!data) return data.err();
  return writePublicPkiFile(l.hostCaFile(), *data);
}

int cmdNode(const std::vector<std::string>& args, const PkiEnv& env) {
  const Layout& l = env.layout;
  if (args.empty())
    return fatal(env,
                 "Specify this node's hostname or IP, e.g.: tarvo-pki node tarvo-hv-compute1 10.0.1.5");
  auto ca = requireCa(env);
  if (!ca) return 1;
  const std::string& name = args[0];
  std::vector<std::string> extras(args.begin() + 1, args.end());
  if (auto r = issueCertificate(name, extras, *ca, l.hostCertFile(), l.hostKeyFile(), env.now); !r)
    return fatal(env, "issuing certificate for '" + name + "': " + r.error());
  if (auto r = copyCaLocally(l); !r)
    return fatal(env, "copying ca.crt to local " + l.hostCaFile() + ": " + r.error());
  env.out << "Certificate for '" << name << "' generated and installed: " << l.hostCertFile()
          << " / " << l.hostKeyFile() << "\n"
          << "Local copy of ca.crt refreshed at " << l.hostCaFile() << "." << std::endl;
  return 0;
}

int cmdCockpit(const std::vector<std::string>& args, const PkiEnv& env) {
  const Layout& l = env.layout;
  if (args.empty())
    return fatal(env,
                 "Specify this node's hostname or IP as seen by admin browsers, e.g.: tarvo-pki "
                 "cockpit tarvo-hv-compute1 10.0.1.5");
  auto ca = requireCa(env);
  if (!ca) return 1;
  if (auto r = makeDirs(l.cockpitCertDir, 0755); !r)
    return fatal(env, "creating " + l.cockpitCertDir + ": " + r.error());
  const std::string& name = args[0];
  std::vector<std::string> extras(args.begin() + 1, args.end());
  if (auto r = issueCertificate(name, extras, *ca, l.cockpitCertFile(), l.cockpitKeyFile(), env.now); !r)
    return fatal(env, "issuing Cockpit certificate for '" + name + "': " + r.error());
  if (auto r = makeDirs(l.hostPkiDir(), 0755); !r)
    return fatal(env, "creating " + l.hostPkiDir() + ": " + r.error());
  if (auto r = copyCaLocally(l); !r)
    return fatal(env, "copying ca.crt to local " + l.hostCaFile() + ": " + r.error());
  env.out << "Cockpit certificate for '" << name << "' installed:\n"
          << "  " << l.cockpitCertFile() << "\n"
          << "  " << l.cockpitKeyFile() << "\n"
          << "This takes priority over Cockpit's built-in self-signed certificate (0-self-signed.cert)\n"
          << "because Cockpit picks the alphabetically LAST *.cert file in " << l.cockpitCertDir << ".\n"
          << "\n"
             "Restart Cockpit to make sure it picks up the new certificate:\n"
             "  systemctl restart cockpit\n"
             "\n"
          << "Browsers will still show a trust warning until " << l.hostCaFile()
          << " is imported into the\n"
             "trust store of administrator workstations (or replaced with an organization-issued\n"
             "certificate for this purpose) - the same CA already used for inter-node communication."
          << std::endl;
  return 0;
}

struct TokenKind {
  std::string path;
  const char* fatalPrefix;
  const char* generatedWhat;
  const char* copyLine;
};

int cmdToken(const std::vector<std::string>& args, const PkiEnv& env, const TokenKind& kind) {
  ToOption to = scanToOption(args);
  if (!to.error.empty()) return fatal(env, to.error);
  if (auto r = writeNewToken(kind.path); !r)
    return fatal(env, std::string(kind.fatalPrefix) + r.error());
  env.out << kind.generatedWhat << " generated at " << kind.path << ".\n" << kind.copyLine << std::endl;
  if (to.value && !to.value->empty()) {
    env.out << "\nDistributing " << kind.path << " to: " << *to.value << std::endl;
    distribute(splitHostList(*to.value), env.layout.etcTarvo, {kind.path}, env.runner, env.out,
               env.err);
  }
  return 0;
}

}  // namespace

int runPki(const std::vector<std::string>& args, const PkiEnv& env) {
  if (args.empty()) {
    usage(env.err);
    return 1;
  }
  const Layout& l = env.layout;
  if (auto r = makeDirs(l.hostPkiDir(), 0755); !r)
    return fatal(env, "unable to create " + l.hostPkiDir() + ": " + r.error());

  const std::string& sub = args[0];
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (sub == "ca") return cmdCa(rest, env);
  if (sub == "node") return cmdNode(rest, env);
  if (sub == "cockpit") return cmdCockpit(rest, env);
  if (sub == "token")
    return cmdToken(rest, env,
                    {l.bootToken(), "generating token: ",
                     "Token",
                     "Copy the SAME file to every node (tarvo-boot/tarvo-vncproxy) and to the master "
                     "(tarvo-guard, boot_agent_auth_token_file)."});
  if (sub == "api-token")
    return cmdToken(rest, env,
                    {l.apiToken(), "generating API token: ",
                     "API token",
                     "Copy the SAME file to EVERY node (any node can become master, and every node "
                     "also uses it to send heartbeats/reports to whichever node is currently "
                     "master)."});
  usage(env.err);
  return 1;
}

}  // namespace tarvo::pki

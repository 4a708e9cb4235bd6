// The fw subcommands: rules inserted at the top of libvirt's chains, and the rules file
// the boot agent loads at start.

#include <array>
#include <string_view>

#include <fmt/format.h>

#include "common/fileutil.hpp"
#include "tarvonet/cli.hpp"
#include "common/validate.hpp"

namespace tarvo::net {

namespace {

using Args = std::vector<std::string>;

constexpr std::array<const char*, 2> kTcpPorts{"22", "9090"};
constexpr std::array<const char*, 1> kUdpPorts{"111"};
constexpr std::array<const char*, 4> kTcpPortSets{"111", "24007", "24008", "49152:49251"};

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    parts.push_back(s.substr(start, pos - start));
    if (pos == std::string::npos) return parts;
    start = pos + 1;
  }
}

bool saveFirewallRules(Steps& s) {
  NetEnv& env = s.env();
  ignoreResult(makeDirs(env.layout.etcTarvo, 0755), "writing the rules below reports a missing directory");
  Command save;
  save.argv = {"iptables-save"};
  CommandResult r = env.runner.run(save);
  if (!r.ok()) {
    env.out << fmt::format("[ERRORE] Impossibile eseguire iptables-save: {}\n", r.errorText());
    s.fail();
    return false;
  }
  // Through a temporary file and a rename: the boot agent must never load half a file.
  const std::string path = env.layout.iptablesRules();
  if (auto w = writeFileAtomic(path, r.out, 0644); !w) {
    env.out << fmt::format("[ERRORE] Impossibile scrivere {}: {}\n", path, w.error());
    s.fail();
    return false;
  }
  env.out << fmt::format("[TARVONET] Snapshot configurazione KVM + Tarvonet salvata in {}\n", path);
  return true;
}

bool insertAll(Steps& s, std::initializer_list<std::vector<std::string>> rules) {
  bool ok = true;
  for (const auto& r : rules) ok = s.shown(r) && ok;
  return ok;
}

void fwSecureBase(Steps& s) {
  std::ostream& out = s.env().out;
  out << "[TARVONET] Costruzione regole in convivenza con Libvirt...\n";
  bool ok = true;
  auto in = [&](std::vector<std::string> rule) {
    std::vector<std::string> argv{"iptables", "-I", "INPUT", "1"};
    argv.insert(argv.end(), rule.begin(), rule.end());
    argv.insert(argv.end(), {"-j", "ACCEPT"});
    ok = s.shown(std::move(argv)) && ok;
  };
  for (const char* p : kTcpPorts) in({"-p", "tcp", "--dport", p});
  for (const char* p : kUdpPorts) in({"-p", "udp", "--dport", p});
  for (const char* p : kTcpPortSets) in({"-p", "tcp", "--match", "multiport", "--dports", p});
  in({"-m", "conntrack", "--ctstate", "ESTABLISHED,RELATED"});
  in({"-i", "lo"});
  // The drop policies come only after every accept rule is in place: with one missing,
  // dropping by default could cut the administrator's own session off.
  if (ok) {
    ok = insertAll(s, {{"iptables", "-P", "INPUT", "DROP"},
                       {"iptables", "-P", "FORWARD", "DROP"},
                       {"iptables", "-P", "OUTPUT", "ACCEPT"}});
  } else {
    out << "[ERRORE] Regole di accesso incomplete: policy DROP non applicate.\n";
  }
  if (ok) out << "[OK] Host blindato (Regole inserite in cima alla catena).\n";
  out << "[WARNING] Regole solo IPv4 (iptables): il traffico IPv6 non e' filtrato da tarvonet.\n";
}

void fwAllowBlock(const Args& a, Steps& s, bool allow) {
  if (a.size() < 3) return;
  auto parts = split(a[2], '/');
  if (parts.size() != 2) return;
  const std::string& port = parts[0];
  const std::string& proto = parts[1];
  const char* target = allow ? "ACCEPT" : "DROP";
  std::ostream& out = s.env().out;
  if (a.size() < 4) {
    if (s.shown({"iptables", "-I", "INPUT", "1", "-p", proto, "--dport", port, "-j", target})) {
      if (allow)
        out << fmt::format("[WARNING] Porta {}/{} aperta a TUTTI gli indirizzi.\n", port, proto);
      else
        out << fmt::format("[OK] Porta {}/{} chiusa totalmente.\n", port, proto);
    }
  } else {
    const std::string& source = a[3];
    if (s.shown({"iptables", "-I", "INPUT", "1", "-p", proto, "-s", source, "--dport", port, "-j", target})) {
      if (allow)
        out << fmt::format("[OK] Porta {}/{} aperta in sicurezza SOLO per la rete/IP {}.\n", port, proto, source);
      else
        out << fmt::format("[OK] Porta {}/{} chiusa per la rete/IP {}.\n", port, proto, source);
    }
  }
  saveFirewallRules(s);
}

void fwForward(const Args& a, Steps& s) {
  if (a.size() < 4) return;
  const std::string& extPort = a[2];
  const std::string& dest = a[3];
  bool ok = s.shown({"iptables", "-t", "nat", "-I", "PREROUTING", "1", "-p", "tcp", "--dport", extPort, "-j",
                     "DNAT", "--to-destination", dest});
  auto parts = split(dest, ':');
  if (parts.size() == 2)
    ok = s.shown({"iptables", "-I", "FORWARD", "1", "-p", "tcp", "-d", parts[0], "--dport", parts[1], "-j",
                  "ACCEPT"}) &&
         ok;
  if (ok) s.env().out << fmt::format("[OK] Forward da porta {} a {} applicato.\n", extPort, dest);
  saveFirewallRules(s);
}

void fwSecure(const Args& a, Steps& s) {
  std::ostream& out = s.env().out;
  const bool withIface = a.size() >= 3;
  if (withIface && refused(s, "Nome di interfaccia", a[2], validate::interfaceName(a[2]))) return;
  fwSecureBase(s);
  if (withIface) {
    const std::string& iface = a[2];
    out << fmt::format("[TARVONET] Architettura NAT: Isolamento interfaccia esterna {}...\n", iface);
    s.silent({"sysctl", "-w", "net.ipv4.ip_forward=1"});
    bool ok = insertAll(
        s, {{"iptables", "-I", "FORWARD", "1", "-m", "conntrack", "--ctstate", "ESTABLISHED,RELATED", "-j", "ACCEPT"},
            {"iptables", "-I", "FORWARD", "1", "!", "-i", iface, "-j", "ACCEPT"},
            {"iptables", "-I", "INPUT", "1", "-i", iface, "-j", "DROP"},
            {"iptables", "-I", "INPUT", "1", "-i", iface, "-m", "conntrack", "--ctstate", "ESTABLISHED,RELATED",
             "-j", "ACCEPT"},
            {"iptables", "-I", "INPUT", "1", "!", "-i", iface, "-j", "ACCEPT"}});
    if (ok) out << fmt::format("[OK] Modalità NAT attiva. Hypervisor totalmente invisibile su {}.\n", iface);
  }
  saveFirewallRules(s);
}

void fwDisable(Steps& s) {
  std::ostream& out = s.env().out;
  out << "[TARVONET] Disattivazione firewall in corso...\n";
  bool ok = insertAll(s, {{"iptables", "-P", "INPUT", "ACCEPT"},
                          {"iptables", "-P", "FORWARD", "ACCEPT"},
                          {"iptables", "-P", "OUTPUT", "ACCEPT"},
                          {"iptables", "-F"},
                          {"iptables", "-X"}});
  if (ok) out << "[OK] Attenzione: Disattivato firewall totale (anche reti KVM).\n";
  saveFirewallRules(s);
}

void restoreFirewallRules(Steps& s) {
  NetEnv& env = s.env();
  const std::string path = env.layout.iptablesRules();
  if (!pathExists(path)) {
    env.out << "[TARVONET] Nessuna configurazione firewall trovata. Applico policy di default.\n";
    fwSecureBase(s);
    saveFirewallRules(s);
    return;
  }
  env.out << "[TARVONET] Ripristino dello stato ibrido del firewall...\n";
  // The file goes to iptables-restore on its standard input, as the boot agent does it.
  auto rules = readFile(path);
  std::string err = rules.error();
  if (rules) {
    Command restore;
    restore.argv = {"iptables-restore"};
    restore.stdinData = std::move(*rules);
    CommandResult r = env.runner.run(restore);
    if (!r.ok()) err = r.errorText();
  }
  if (!err.empty()) {
    env.out << fmt::format("[ERRORE] Ripristino regole fallito: {}\n", err);
    s.fail();
    return;
  }
  env.out << "[OK] Firewall integrato caricato con successo.\n";
}

}  // namespace

void handleFirewall(const Args& a, Steps& s) {
  const std::string sub = a.size() > 1 ? a[1] : "";
  NetEnv& env = s.env();
  if (sub == "enable") {
    fwSecureBase(s);
    saveFirewallRules(s);
  } else if (sub == "secure") {
    fwSecure(a, s);
  } else if (sub == "allow" || sub == "block") {
    fwAllowBlock(a, s, sub == "allow");
  } else if (sub == "forward") {
    fwForward(a, s);
  } else if (sub == "disable") {
    fwDisable(s);
  } else if (sub == "status") {
    s.shown({"iptables", "-L", "-n", "-v"});
  } else if (sub == "save") {
    env.out << "[TARVONET] Salvataggio manuale delle regole correnti del firewall...\n";
    saveFirewallRules(s);
  } else if (sub == "restore") {
    restoreFirewallRules(s);
  } else {
    printHelp(env.out);
  }
}

}  // namespace tarvo::net

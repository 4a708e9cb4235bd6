#include "tarvonet/cli.hpp"

#include "common/validate.hpp"

namespace tarvo::net {

namespace {

using Args = std::vector<std::string>;

constexpr long kVlanIdMin = 1, kVlanIdMax = 4094;
constexpr long kMtuMin = 68, kMtuMax = 65536;

bool badConnection(Steps& s, const std::string& name) {
  return refused(s, "Nome di connessione/interfaccia", name, validate::connectionName(name));
}

// Command-line counts below include the program name, as typed.
void handleAddVlan(const Args& a, Steps& s) {
  if (a.size() + 1 < 5) return;
  const std::string& parent = a[2];
  const std::string& id = a[3];
  const std::string name = parent + "." + id;
  if (badConnection(s, parent) || refused(s, "ID VLAN", id, validate::decimalInRange(id, kVlanIdMin, kVlanIdMax)) ||
      badConnection(s, name))
    return;
  s.shown({"nmcli", "con", "add", "type", "vlan", "con-name", name, "dev", parent, "id", id});
}

void handleAddBridge(const Args& a, Steps& s) {
  if (a.size() + 1 < 4) return;
  const std::string& name = a[2];
  if (badConnection(s, name)) return;
  s.shown({"nmcli", "con", "add", "type", "bridge", "con-name", name, "ifname", name});
  s.shown({"nmcli", "con", "modify", name, "bridge.stp", "no"});
}

void handleAddRoute(const Args& a, Steps& s) {
  if (a.size() + 1 < 6) return;
  const std::string& con = a[2];
  if (badConnection(s, con)) return;
  s.silent({"nmcli", "con", "modify", con, "+ipv4.routes", a[3] + " " + a[4]});
  s.silent({"nmcli", "con", "up", con});
}

void handleSetIP(const Args& a, Steps& s) {
  if (a.size() + 1 < 5) return;
  const std::string& con = a[2];
  if (badConnection(s, con)) return;
  s.shown({"nmcli", "con", "modify", con, "ipv4.addresses", a[3], "ipv4.method", "manual"});
  s.shown({"nmcli", "con", "up", con});
}

void handleSetMTU(const Args& a, Steps& s) {
  if (a.size() + 1 < 5) return;
  const std::string& dev = a[2];
  const std::string& mtu = a[3];
  if (badConnection(s, dev) || refused(s, "MTU", mtu, validate::decimalInRange(mtu, kMtuMin, kMtuMax))) return;
  s.shown({"ip", "link", "set", "dev", dev, "mtu", mtu});
  // Only the property of the connection's own type applies; the other two fail.
  s.silent({"nmcli", "con", "modify", dev, "802-3-ethernet.mtu", mtu});
  s.silent({"nmcli", "con", "modify", dev, "bridge.mtu", mtu});
  s.silent({"nmcli", "con", "modify", dev, "vlan.mtu", mtu});
}

void handleSetGateway(const Args& a, Steps& s) {
  if (a.size() + 1 < 5) return;
  const std::string& con = a[2];
  if (badConnection(s, con)) return;
  s.silent({"nmcli", "con", "modify", con, "ipv4.gateway", a[3]});
  s.silent({"nmcli", "con", "up", con});
}

void handleAttach(const Args& a, Steps& s) {
  if (a.size() + 1 < 4) return;
  const std::string& iface = a[1];
  const std::string& bridge = a[2];
  if (badConnection(s, iface) || badConnection(s, bridge)) return;
  s.silent({"nmcli", "con", "modify", iface, "master", bridge, "slave-type", "bridge"});
  s.shown({"nmcli", "con", "up", iface});
}

void handleDelete(const Args& a, Steps& s) {
  if (a.size() + 1 < 3) return;
  const std::string& name = a[1];
  if (badConnection(s, name)) return;
  s.silent({"ip", "link", "set", "dev", name, "down"});
  s.silent({"nmcli", "con", "down", name});
  s.shown({"nmcli", "con", "delete", name});
}

void handleShowInterfaces(Steps& s) {
  InterfaceList list = s.env().interfaces();
  s.env().out << formatInterfaces(list);
  if (!list.error.empty()) s.fail();
}

}  // namespace

bool refused(Steps& steps, const std::string& what, const std::string& value, const Result<void>& check) {
  if (check.ok()) return false;
  steps.env().err << "[ERRORE] " << what << " \"" << value << "\" non valido: " << check.error() << std::endl;
  steps.fail();
  return true;
}

bool Steps::shown(std::vector<std::string> argv) {
  // Our own lines so far must reach the terminal before the program's.
  env_.out.flush();
  env_.err.flush();
  Command cmd;
  cmd.argv = std::move(argv);
  cmd.inheritStdio = true;
  CommandResult r = env_.runner.run(cmd);
  if (!r.started) env_.err << "[ERRORE] " << r.errorText() << std::endl;
  if (!r.ok()) failed_ = true;
  return r.ok();
}

bool Steps::silent(std::vector<std::string> argv) {
  Command cmd;
  cmd.argv = std::move(argv);
  cmd.mergeOutput = true;
  return env_.runner.run(cmd).ok();
}

void printHelp(std::ostream& out) {
  out << "=== TARVO-HV Network & Security Manager ===\n"
         "Usage: tarvonet <command> [subcommand]\n"
         "\nCommands:\n"
         "  show interfaces    List all active physical and virtual interfaces\n"
         "  add vlan           Create a new standalone VLAN\n"
         "  add bridge         Create a new bridge\n"
         "  add route          Create a new static route\n"
         "  set ip             Assign IP to interface\n"
         "  set mtu            Set Maximum Transmission Unit\n"
         "  set gateway        Set default gateway\n"
         "  attach             Attach an interface to a bridge\n"
         "  delete             Delete an existing connection\n"
         "\nFirewall Commands (fw):\n"
         "  fw enable          Enable default firewall rules\n"
         "  fw disable         Disable firewall (Allow all)\n"
         "  fw status          Show active firewall rules\n"
         "  fw secure [iface]  Lockdown host and physical interface\n"
         "  fw forward         Map external port to VM\n"
         "  fw allow           Open port [optional: source IP/CIDR] (es: fw allow 8080/tcp 10.0.1.0/24)\n"
         "  fw block           Close port [optional: source IP/CIDR]\n"
         "  fw save            Manually save current firewall state (KVM + Tarvonet)\n"
         "  fw restore         Restore saved firewall rules (Used by Systemd on boot)\n"
         "  help               Show this help message\n";
}

int runTarvonet(const std::vector<std::string>& args, NetEnv& env) {
  Steps steps(env);
  const std::string cmd = args.empty() ? "" : args[0];
  const std::string sub = args.size() > 1 ? args[1] : "";
  if (args.empty() || cmd == "help") {
    printHelp(env.out);
  } else if (cmd == "fw") {
    handleFirewall(args, steps);
  } else if (cmd == "add") {
    if (sub == "vlan") handleAddVlan(args, steps);
    else if (sub == "bridge") handleAddBridge(args, steps);
    else if (sub == "route") handleAddRoute(args, steps);
    else printHelp(env.out);
  } else if (cmd == "set") {
    if (sub == "ip") handleSetIP(args, steps);
    else if (sub == "mtu") handleSetMTU(args, steps);
    else if (sub == "gateway") handleSetGateway(args, steps);
    else printHelp(env.out);
  } else if (cmd == "show") {
    if (sub == "interfaces") handleShowInterfaces(steps);
    else printHelp(env.out);
  } else if (cmd == "attach") {
    handleAttach(args, steps);
  } else if (cmd == "delete") {
    handleDelete(args, steps);
  } else {
    env.out << "Comando sconosciuto: " << cmd << "\n";
    printHelp(env.out);
  }
  env.out.flush();
  return steps.failed() ? 1 : 0;
}

}  // namespace tarvo::net

#pragma once
// Every fixed path and port of the system. Code takes a Layout (defaulting to the real
// paths) so tests can point it at temporary directories.

#include <cstddef>
#include <string>

namespace tarvo {

inline constexpr int kApiPort = 8080;
// Anything on the shared storage may be planted by another host; readers bound what
// they read. A domain definition is a few kilobytes.
inline constexpr size_t kMaxDefinitionBytes = 4 * 1024 * 1024;

inline constexpr int kVncProxyPort = 8081;
inline constexpr int kBootPort = 8082;
inline constexpr int kRelayPortFirst = 8090;
inline constexpr int kRelayPortLast = 8099;

struct Layout {
  std::string vmstore = "/VMSTORE";
  std::string etcTarvo = "/etc/tarvo";
  std::string libvirtSocket = "/var/run/libvirt/libvirt-sock";
  std::string cpuSysfs = "/sys/devices/system/cpu";
  std::string procStat = "/proc/stat";
  std::string procMeminfo = "/proc/meminfo";
  std::string bootLogFile = "/var/log/tarvo-boot.log";
  std::string bootCacheFile = "/var/lib/tarvo/local-state.json";
  std::string guardLogFile = "/var/log/tarvo-hv/tarvo-guard.log";
  std::string libvirtQemuLogDir = "/var/log/libvirt/qemu";
  std::string cockpitCertDir = "/etc/cockpit/ws-certs.d";
  // Accounts managed by the boot agent.
  std::string sudoersDir = "/etc/sudoers.d";
  std::string homeBase = "/home";
  std::string rootHome = "/root";

  // Shared storage.
  std::string stateFile() const { return vmstore + "/tarvo-state.json"; }
  std::string stateTmpFile() const { return vmstore + "/tarvo-state.json.tmp"; }
  std::string lockFile() const { return vmstore + "/tarvo-master.lock"; }
  std::string scoresDir() const { return vmstore + "/scores"; }
  std::string vmsXmlDir() const { return vmstore + "/vms-xml"; }
  std::string vmXmlFile(const std::string& name) const { return vmsXmlDir() + "/" + name + ".xml"; }
  std::string importsDir() const { return vmstore + "/imports"; }
  std::string scoreFile(const std::string& host) const { return scoresDir() + "/" + host + ".json"; }
  std::string pkiDir() const { return vmstore + "/.pki"; }
  std::string caCertFile() const { return pkiDir() + "/ca.crt"; }
  std::string caKeyFile() const { return pkiDir() + "/ca.key"; }
  std::string novncDir() const { return vmstore + "/novnc"; }
  std::string hwAliasesFile() const { return vmstore + "/hw-aliases.json"; }

  // Host configuration.
  std::string guardConfig() const { return etcTarvo + "/guard.json"; }
  std::string bootConfig() const { return etcTarvo + "/boot.json"; }
  std::string vncproxyConfig() const { return etcTarvo + "/vncproxy.json"; }
  std::string bootToken() const { return etcTarvo + "/boot.token"; }
  std::string apiToken() const { return etcTarvo + "/guard-api.token"; }
  std::string hostPkiDir() const { return etcTarvo + "/pki"; }
  std::string hostCertFile() const { return hostPkiDir() + "/boot.crt"; }
  std::string hostKeyFile() const { return hostPkiDir() + "/boot.key"; }
  std::string hostCaFile() const { return hostPkiDir() + "/ca.crt"; }
  std::string cockpitCertFile() const { return cockpitCertDir + "/10-tarvo-hv.cert"; }
  std::string cockpitKeyFile() const { return cockpitCertDir + "/10-tarvo-hv.key"; }
  std::string iptablesRules() const { return etcTarvo + "/iptables.rules"; }
};

inline const Layout& defaultLayout() {
  static const Layout layout;
  return layout;
}

}  // namespace tarvo

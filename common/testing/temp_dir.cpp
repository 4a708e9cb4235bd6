#include "common/testing/temp_dir.hpp"

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>

#include "common/fileutil.hpp"

namespace tarvo::testing {

TempDir::TempDir(const std::string& prefix) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp " + tmpl + ": " + errnoText(errno));
  root_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

std::string TempDir::write(const std::string& rel, const std::string& content, unsigned mode) const {
  std::string p = path(rel);
  Result<void> done = makeDirs(std::filesystem::path(p).parent_path().string());
  if (done) done = writeFile(p, content, mode);
  if (!done) throw std::runtime_error(done.error());
  return p;
}

std::string TempDir::mkdir(const std::string& rel) const {
  std::string p = path(rel);
  if (auto made = makeDirs(p); !made) throw std::runtime_error(made.error());
  return p;
}

TempLayout::TempLayout(const std::string& prefix) : dir_(prefix) {
  Layout& l = layout;
  l.vmstore = dir_.path("VMSTORE");
  l.etcTarvo = dir_.path("etc/tarvo");
  l.libvirtSocket = dir_.path("run/libvirt-sock");
  l.cpuSysfs = dir_.path("sys/cpu");
  l.procStat = dir_.path("proc/stat");
  l.procMeminfo = dir_.path("proc/meminfo");
  l.bootLogFile = dir_.path("var/log/tarvo-boot.log");
  l.bootCacheFile = dir_.path("var/lib/tarvo/local-state.json");
  l.guardLogFile = dir_.path("var/log/tarvo-hv/tarvo-guard.log");
  l.libvirtQemuLogDir = dir_.path("var/log/libvirt/qemu");
  l.cockpitCertDir = dir_.path("etc/cockpit/ws-certs.d");
  l.sudoersDir = dir_.path("etc/sudoers.d");
  l.homeBase = dir_.path("home");
  l.rootHome = dir_.path("root");
  for (const auto& d : {l.vmstore, l.vmsXmlDir(), l.scoresDir(), l.etcTarvo, l.sudoersDir, l.homeBase, l.rootHome})
    if (auto made = makeDirs(d); !made) throw std::runtime_error(made.error());
}

}  // namespace tarvo::testing

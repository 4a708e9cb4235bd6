// CPU frequency governor profiles ordered by the master's green mode.

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "common/fileutil.hpp"
#include "common/log.hpp"
#include "tarvo-boot/handlers.hpp"

namespace tarvo::boot {

namespace {

constexpr const char* kNoCpufreq =
    "impossibile trovare i file di scaling della CPU (modulo acpi_cpufreq o intel_pstate mancante)";

// The files matching cpu*/cpufreq/scaling_governor, in byte order of their paths.
std::vector<std::string> governorFiles(const std::string& cpuDir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(cpuDir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n.starts_with("cpu")) names.emplace_back(n);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  std::vector<std::string> files;
  for (const auto& n : names) {
    std::string f = cpuDir + "/" + n + "/cpufreq/scaling_governor";
    struct stat st{};
    if (::lstat(f.c_str(), &st) == 0) files.push_back(std::move(f));
  }
  return files;
}

void powerProfile(const BootContext& ctx, http::Response& res, const char* governor, const char* order,
                  const char* failure, const char* done, const char* body) {
  logLine(order);
  if (auto set = setCPUGovernor(ctx.layout, governor); !set) {
    logf("{}{}", failure, set.error());
    http::errorReply(res, 500, set.error());
    return;
  }
  logLine(done);
  res.status = 200;
  res.body = body;
}

}  // namespace

Result<void> setCPUGovernor(const Layout& layout, const std::string& governor) {
  const std::vector<std::string> files = governorFiles(layout.cpuSysfs);
  if (files.empty()) return Error{Code::kNotFound, kNoCpufreq};
  for (const auto& f : files) {
    if (auto w = writeFile(f, governor, 0644); !w)
      logf("[WARNING] Errore nell'impostare {} sul core {}: {}", governor, f, w.error());
  }
  return {};
}

void handlePowerEco(const BootContext& ctx, const http::Request&, http::Response& res) {
  powerProfile(ctx, res, "powersave", "[GREEN-MODE] Ricevuto ordine dal Master: Transizione in ECO-PROFILE...",
               "[ERROR] Fallita transizione Eco: ",
               "[GREEN-MODE] Nodo in Eco-Profile. Consumi ridotti al minimo. Rete a 10Gb attiva.",
               R"({"status": "success", "power_state": "eco"})");
}

void handlePowerBoost(const BootContext& ctx, const http::Request&, http::Response& res) {
  powerProfile(ctx, res, "performance",
               "[GREEN-MODE] Ricevuto ordine dal Master: Transizione in BOOST-PROFILE...",
               "[ERROR] Fallita transizione Boost: ",
               "[GREEN-MODE] Nodo in Boost-Profile. Prestazioni al 100% ripristinate. Pronto per VM.",
               R"({"status": "success", "power_state": "boost"})");
}

}  // namespace tarvo::boot

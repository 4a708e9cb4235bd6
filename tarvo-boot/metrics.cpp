#include "tarvo-boot/metrics.hpp"

#include "common/fileutil.hpp"
#include "common/prom.hpp"
#include "common/textfmt.hpp"

namespace tarvo::boot {

void BootMetrics::count(const std::string& route, int status) {
  std::lock_guard lock(mu_);
  Counts& c = counts_[route];
  if (status == 401 || status == 403) c.refused++;
  else c.served++;
}

std::map<std::string, BootMetrics::Counts> BootMetrics::counts() const {
  std::lock_guard lock(mu_);
  return counts_;
}

BootMetrics& bootMetrics() {
  static BootMetrics m;
  return m;
}

std::string currentProfile(const std::string& cpuSysfs) {
  auto text = readRegularFile(cpuSysfs + "/cpu0/cpufreq/scaling_governor", 256);
  if (!text) return "unknown";
  std::string g = trimSpace(*text);
  if (g == "powersave") return "eco";
  if (g == "performance") return "boost";
  return "other";
}

std::string renderBootMetrics(const std::string& profile, const std::map<std::string, BootMetrics::Counts>& counts) {
  prom::Text t;
  t.family("tarvo_boot_power_profile", "gauge", "1 for the power profile the host's CPUs are in.");
  for (const char* p : {"eco", "boost", "other", "unknown"}) t.sample("tarvo_boot_power_profile", {{"profile", p}}, profile == p);
  t.family("tarvo_boot_requests_total", "counter", "Requests the agent served, by route, since it started.");
  for (const auto& [route, c] : counts) t.sample("tarvo_boot_requests_total", {{"route", route}}, static_cast<double>(c.served));
  t.family("tarvo_boot_refusals_total", "counter", "Requests refused for their credentials, by route, since it started.");
  for (const auto& [route, c] : counts) t.sample("tarvo_boot_refusals_total", {{"route", route}}, static_cast<double>(c.refused));
  return t.str();
}

void handleMetrics(const BootContext& ctx, const http::Request& req, http::Response& res) {
  res.status = 200;
  res.setHeader("Content-Type", prom::kContentType);
  res.body = renderBootMetrics(currentProfile(ctx.layout.cpuSysfs), bootMetrics().counts());
}

}  // namespace tarvo::boot

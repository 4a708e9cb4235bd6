#include "tarvo-boot/metrics.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "common/fileutil.hpp"
#include "common/testing/temp_dir.hpp"
#include "tarvo-boot/routes.hpp"

namespace tarvo::boot {
namespace {

using ::testing::HasSubstr;

TEST(BootMetrics, ProfileFromTheGovernor) {
  tarvo::testing::TempDir dir;
  EXPECT_EQ(currentProfile(dir.path()), "unknown");
  for (const auto& [gov, want] : std::initializer_list<std::pair<const char*, const char*>>{
           {"powersave\n", "eco"}, {"performance\n", "boost"}, {"schedutil\n", "other"}}) {
    dir.write("cpu0/cpufreq/scaling_governor", gov);
    EXPECT_EQ(currentProfile(dir.path()), want);
  }
}

// Served and refused requests are counted per route, also when the token check refuses
// the head alone.
TEST(BootMetrics, RoutesCountServedAndRefused) {
  tarvo::testing::TempDir dir;
  BootContext ctx;
  ctx.token = "tok";
  ctx.layout.cpuSysfs = dir.path();
  dir.write("cpu0/cpufreq/scaling_governor", "performance\n");
  http::Router routes = bootRoutes(ctx);
  auto before = bootMetrics().counts()["/metrics"];

  http::Request req;
  req.method = "GET";
  req.path = req.target = "/metrics";
  http::Response refused;
  routes.dispatch(req, refused);
  EXPECT_EQ(refused.status, 401);

  req.headers = {{"Authorization", "Bearer tok"}};
  http::Response ok;
  routes.dispatch(req, ok);
  EXPECT_EQ(ok.status, 200);
  EXPECT_THAT(ok.body, HasSubstr("tarvo_boot_power_profile{profile=\"boost\"} 1\n"));
  auto after = bootMetrics().counts()["/metrics"];
  EXPECT_EQ(after.refused, before.refused + 1);
  EXPECT_EQ(after.served, before.served + 1);
  EXPECT_THAT(ok.body, HasSubstr("tarvo_boot_requests_total{route=\"/metrics\"} " + std::to_string(before.served) + "\n"));

  if (std::system("command -v promtool >/dev/null 2>&1") != 0) GTEST_SKIP() << "promtool not installed";
  std::string file = dir.write("m.txt", ok.body);
  EXPECT_EQ(std::system(("promtool check metrics < " + file + " >/dev/null 2>&1").c_str()), 0) << ok.body;
}

}  // namespace
}  // namespace tarvo::boot

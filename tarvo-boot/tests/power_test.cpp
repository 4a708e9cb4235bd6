#include <gmock/gmock.h>

#include "tarvo-boot/handlers.hpp"
#include "tarvo-boot/tests/fixture.hpp"

namespace tarvo::boot::test {
namespace {

using ::testing::ElementsAre;

class PowerTest : public BootFixture {
 protected:
  std::string gov(const std::string& cpu) { return ctx_.layout.cpuSysfs + "/" + cpu + "/cpufreq/scaling_governor"; }
  void cores(int n) {
    for (int i = 0; i < n; ++i) put(gov("cpu" + std::to_string(i)), "schedutil");
    // Siblings that match cpu* but have no governor file.
    EXPECT_EQ(makeDirs(ctx_.layout.cpuSysfs + "/cpufreq").error(), "");
    EXPECT_EQ(makeDirs(ctx_.layout.cpuSysfs + "/cpuidle").error(), "");
  }
};

TEST_F(PowerTest, WritesEveryCoreInPathOrder) {
  cores(16);
  // A refusing core is reported in the log as it is reached, so the warnings show the order.
  std::filesystem::remove(gov("cpu3"));
  EXPECT_EQ(makeDirs(gov("cpu3")).error(), "");
  EXPECT_EQ(setCPUGovernor(ctx_.layout, "powersave").error(), "");
  for (int i = 0; i < 16; ++i)
    if (i != 3) {
      EXPECT_EQ(get(gov("cpu" + std::to_string(i))), "powersave");
    }
  EXPECT_THAT(logLines(), ElementsAre("[WARNING] Errore nell'impostare powersave sul core " + gov("cpu3") +
                                      ": open " + gov("cpu3") + ": is a directory"));
}

TEST_F(PowerTest, OrderOfWrites) {
  cores(16);
  // Every file refuses, so each write leaves one warning line in order.
  for (int i = 0; i < 16; ++i) {
    std::filesystem::remove(gov("cpu" + std::to_string(i)));
    EXPECT_EQ(makeDirs(gov("cpu" + std::to_string(i))).error(), "");
  }
  http::Response res;
  handlePowerBoost(ctx_, http::Request{}, res);
  EXPECT_EQ(res.status, 200);
  std::vector<std::string> order;
  for (const auto& l : logLines()) {
    auto p = l.find("sul core ");
    if (p != std::string::npos) order.push_back(l.substr(p + 9, l.find(':', p) - p - 9));
  }
  std::vector<std::string> want;
  for (int i : {0, 1, 10, 11, 12, 13, 14, 15, 2, 3, 4, 5, 6, 7, 8, 9}) want.push_back(gov("cpu" + std::to_string(i)));
  EXPECT_EQ(order, want);
}

TEST_F(PowerTest, ProfilesAnswerTheirBodies) {
  cores(2);
  struct Case {
    void (*handler)(const BootContext&, const http::Request&, http::Response&);
    std::string governor, body, first, last;
  } cases[] = {
      {handlePowerEco, "powersave", R"({"status": "success", "power_state": "eco"})",
       "[GREEN-MODE] Ricevuto ordine dal Master: Transizione in ECO-PROFILE...",
       "[GREEN-MODE] Nodo in Eco-Profile. Consumi ridotti al minimo. Rete a 10Gb attiva."},
      {handlePowerBoost, "performance", R"({"status": "success", "power_state": "boost"})",
       "[GREEN-MODE] Ricevuto ordine dal Master: Transizione in BOOST-PROFILE...",
       "[GREEN-MODE] Nodo in Boost-Profile. Prestazioni al 100% ripristinate. Pronto per VM."},
  };
  for (const auto& c : cases) {
    log_.clear();
    http::Response res;
    c.handler(ctx_, http::Request{}, res);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, c.body);
    EXPECT_EQ(res.header("Content-Type"), "");  // the frame labels it text/plain
    EXPECT_EQ(get(gov("cpu1")), c.governor);
    EXPECT_THAT(logLines(), ElementsAre(c.first, c.last));
  }
}

TEST_F(PowerTest, NoCpufreqIs500) {
  EXPECT_EQ(makeDirs(ctx_.layout.cpuSysfs + "/cpu0").error(), "");
  EXPECT_EQ(makeDirs(ctx_.layout.cpuSysfs + "/cpu1/cpufreq").error(), "");
  const std::string text =
      "impossibile trovare i file di scaling della CPU (modulo acpi_cpufreq o intel_pstate mancante)";
  http::Response eco, boost;
  handlePowerEco(ctx_, http::Request{}, eco);
  handlePowerBoost(ctx_, http::Request{}, boost);
  for (const auto* res : {&eco, &boost}) {
    EXPECT_EQ(res->status, 500);
    EXPECT_EQ(res->body, text + "\n");
    EXPECT_EQ(res->header("Content-Type"), "text/plain; charset=utf-8");
  }
  EXPECT_THAT(logLines(), ElementsAre("[GREEN-MODE] Ricevuto ordine dal Master: Transizione in ECO-PROFILE...",
                                      "[ERROR] Fallita transizione Eco: " + text,
                                      "[GREEN-MODE] Ricevuto ordine dal Master: Transizione in BOOST-PROFILE...",
                                      "[ERROR] Fallita transizione Boost: " + text));
}

}  // namespace
}  // namespace tarvo::boot::test

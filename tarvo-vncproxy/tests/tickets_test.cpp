#include "tarvo-vncproxy/tickets.hpp"

#include <gmock/gmock.h>

#include <set>

namespace tarvo::vncproxy::test {
namespace {

using ::testing::MatchesRegex;

TEST(TicketsTest, IssueGivesDistinctHexTickets) {
  FakeClock clock;
  TicketStore store(clock, 300);
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto t = store.generate("vm1");
    ASSERT_TRUE(t);
    EXPECT_THAT(*t, MatchesRegex("[0-9a-f]{48}"));
    seen.insert(*t);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(TicketsTest, EncodingOfTheRandomBytes) {
  FakeClock clock;
  TicketStore store(clock, 300, [](unsigned char* out, size_t n) {
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(i * 11 + 0x0f);
    return true;
  });
  EXPECT_EQ(store.generate("vm"), "0f1a25303b46515c67727d88939ea9b4bfcad5e0ebf6010c");
  TicketStore broken(clock, 300, [](unsigned char*, size_t) { return false; });
  EXPECT_EQ(broken.generate("vm"), std::nullopt);
  EXPECT_EQ(broken.size(), 0u);
}

// Each step moves the clock to `at` (seconds after issue) and presents the ticket.
TEST(TicketsTest, ExpiryBoundarySlideAndWrongVm) {
  struct Step {
    int64_t at;
    const char* vm;
    bool accepted;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"fresh", {{0, "vm1", true}}},
      {"at the expiry", {{100, "vm1", true}}},
      {"one second past", {{101, "vm1", false}}},
      {"use slides the expiry a full lifetime", {{90, "vm1", true}, {190, "vm1", true}, {291, "vm1", false}}},
      {"refused use does not slide", {{90, "vm2", false}, {101, "vm1", false}}},
      {"another VM is refused, the ticket stays good", {{10, "vm2", false}, {20, "VM1", false}, {30, "vm1", true}}},
      {"reused many times", {{50, "vm1", true}, {100, "vm1", true}, {150, "vm1", true}, {249, "vm1", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock(1000);
    TicketStore store(clock, 100);
    auto t = store.generate("vm1");
    ASSERT_TRUE(t);
    for (const auto& s : c.steps) {
      SCOPED_TRACE(s.at);
      clock.set(1000 + s.at);
      EXPECT_EQ(store.touch(*t, s.vm), s.accepted);
    }
  }
}

TEST(TicketsTest, UnknownAndEmptyTicketsAreRefused) {
  FakeClock clock;
  TicketStore store(clock, 100);
  auto t = store.generate("vm1");
  EXPECT_FALSE(store.touch("", "vm1"));
  EXPECT_FALSE(store.touch(t->substr(1), "vm1"));
  EXPECT_FALSE(store.touch(*t + "0", "vm1"));
}

TEST(TicketsTest, SweepRemovesOnlyExpiredTickets) {
  FakeClock clock(1000);
  TicketStore store(clock, 100);
  auto early = store.generate("a");
  clock.advance(50);
  auto late = store.generate("b");
  clock.advance(50);  // early expires exactly now: not yet swept
  store.sweep();
  EXPECT_EQ(store.size(), 2u);
  clock.advance(1);
  store.sweep();
  EXPECT_EQ(store.size(), 1u);
  EXPECT_FALSE(store.touch(*early, "a"));
  EXPECT_TRUE(store.touch(*late, "b"));  // slides to 1201
  clock.set(1201);
  store.sweep();
  EXPECT_EQ(store.size(), 1u);
  clock.set(1202);
  store.sweep();
  EXPECT_EQ(store.size(), 0u);
}

TEST(TicketsTest, ReissueForTheSameVmGivesASecondValidTicket) {
  FakeClock clock(1000);
  TicketStore store(clock, 100);
  auto a = store.generate("vm1");
  clock.advance(60);
  auto b = store.generate("vm1");
  ASSERT_NE(*a, *b);
  clock.advance(50);  // a expired, b still good
  EXPECT_FALSE(store.touch(*a, "vm1"));
  EXPECT_TRUE(store.touch(*b, "vm1"));
}

// A clock whose sleep records the requested time and stops the loop after a few sweeps.
class CountingClock : public FakeClock {
 public:
  using FakeClock::FakeClock;
  void sleepSeconds(double s) override {
    if (++sleeps > 3) throw std::runtime_error("stop");
    slept.push_back(s);
    FakeClock::sleepSeconds(s);
  }
  int sleeps = 0;
  std::vector<double> slept;
};

TEST(TicketsTest, CleanupLoopSweepsEverySixtySeconds) {
  CountingClock clock(1000);
  TicketStore store(clock, 100);
  store.generate("vm1");
  EXPECT_THROW(store.cleanupLoop(), std::runtime_error);
  EXPECT_EQ(clock.slept, (std::vector<double>{60, 60, 60}));
  EXPECT_EQ(store.size(), 0u);  // swept at 1120 > expiry 1100
}

}  // namespace
}  // namespace tarvo::vncproxy::test

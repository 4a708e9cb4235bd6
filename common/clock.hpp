#pragma once
// Time as a dependency, so decisions can be tested at any simulated instant.

#include <chrono>
#include <cstdint>
#include <thread>

namespace tarvo {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual int64_t unixNow() = 0;
  virtual void sleepSeconds(double s) = 0;
};

class RealClock : public Clock {
 public:
  int64_t unixNow() override {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  void sleepSeconds(double s) override {
    std::this_thread::sleep_for(std::chrono::duration<double>(s));
  }
};

inline Clock& realClock() {
  static RealClock clock;
  return clock;
}

// Simulated time: sleeping only moves the clock forward.
class FakeClock : public Clock {
 public:
  explicit FakeClock(int64_t start = 1'700'000'000) : now_(start) {}
  int64_t unixNow() override { return now_; }
  void sleepSeconds(double s) override { now_ += static_cast<int64_t>(s); }
  void set(int64_t t) { now_ = t; }
  void advance(int64_t s) { now_ += s; }

 private:
  int64_t now_;
};

}  // namespace tarvo

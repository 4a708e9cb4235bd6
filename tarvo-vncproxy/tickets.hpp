#pragma once
// Console tickets: short-lived, reusable passes a browser presents when it opens a VM's
// console, bound to that VM's name. They live in this process only.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "common/clock.hpp"

namespace tarvo::vncproxy {

// Fills a buffer from the system's cryptographic source; false when it fails.
using RandomBytes = std::function<bool(unsigned char* out, size_t n)>;
bool systemRandomBytes(unsigned char* out, size_t n);

class TicketStore {
 public:
  TicketStore(Clock& clock, int64_t lifetimeSeconds, RandomBytes random = systemRandomBytes)
      : clock_(clock), lifetime_(lifetimeSeconds), random_(std::move(random)) {}

  // A new 48-character ticket for vmName, or nullopt when the random source fails.
  std::optional<std::string> generate(const std::string& vmName);
  // True when the ticket exists, has not expired and names vmName; then it lives a full
  // lifetime from now.
  bool touch(const std::string& ticket, const std::string& vmName);
  // Removes every ticket whose expiry lies before now.
  void sweep();
  // Sweeps every 60 seconds of clock time, for ever.
  [[noreturn]] void cleanupLoop();

  int64_t lifetime() const { return lifetime_; }
  size_t size();

 private:
  struct Entry {
    std::string vmName;
    int64_t expiry;
  };
  Clock& clock_;
  const int64_t lifetime_;
  RandomBytes random_;
  std::mutex mu_;
  std::map<std::string, Entry> tickets_;
};

}  // namespace tarvo::vncproxy

#pragma once
// Log lines that carry what clients send: values cut to a bounded size, and refusal
// lines limited per kind, so that no client can flood the log.

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "common/log.hpp"

namespace tarvo {

// A value taken from a request, cut for a log line: past maxBytes the rest is replaced by
// a mark with the full size, so a client cannot grow the log by sending long values.
inline constexpr size_t kLogValueBytes = 256;
std::string logValue(std::string_view value, size_t maxBytes = kLogValueBytes);

// Lines of one kind (refusals of unauthenticated clients, say) up to a burst per minute;
// past it they are counted, and the count is logged once the minute is over, with the
// next line of that kind.
class LogRateLimit {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit LogRateLimit(size_t burst = 20, std::chrono::seconds window = std::chrono::seconds(60),
                        Clock clock = std::chrono::steady_clock::now)
      : burst_(burst), window_(window), clock_(std::move(clock)) {}

  // Logs message (kind names the line's sort, e.g. its format) unless over the burst.
  void write(const std::string& kind, std::string_view message);
  // Forgets every window and count (tests start from a quiet log).
  void reset();

 private:
  struct Window {
    std::chrono::steady_clock::time_point start{};
    size_t written = 0;
    uint64_t dropped = 0;
  };
  size_t burst_;
  std::chrono::seconds window_;
  Clock clock_;
  std::mutex mu_;
  std::map<std::string, Window> kinds_;
};

// The process's limiter for refusal lines.
LogRateLimit& refusalLog();

template <typename... Args>
void refusalLogf(fmt::format_string<Args...> f, Args&&... args) {
  fmt::string_view kind = f;
  refusalLog().write(std::string(kind.data(), kind.size()), fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace tarvo

#pragma once
// The process-wide logger shared by every program.
//
// Each line is "YYYY/MM/DD HH:MM:SS <message>\n" in local time. A line reaches each
// destination in a single write(2), so concurrent lines never interleave.

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace tarvo {

class Logger {
 public:
  static Logger& instance();

  // Standard output is on by default; the boot agent logs only to its file.
  void setStdout(bool enabled);
  // Adds (or replaces) the file destination; the logger owns the descriptor.
  void setFileDescriptor(int fd);
  // Opens path for appending (mode 0644 on creation) and uses it as the file destination.
  // Returns an empty string on success, else the error text.
  std::string openFile(const std::string& path);
  void closeFile();

  void write(std::string_view message);

  // For tests: capture lines in memory instead of writing them anywhere.
  void setCapture(std::string* sink);
  // The capture so far, read under the lock that writers hold.
  std::string captured();

 private:
  Logger() = default;
  std::mutex mu_;
  bool stdout_ = true;
  int fd_ = -1;
  std::string* capture_ = nullptr;
};

std::string formatLogLine(std::string_view message);

template <typename... Args>
void logf(fmt::format_string<Args...> f, Args&&... args) {
  Logger::instance().write(fmt::format(f, std::forward<Args>(args)...));
}

inline void logLine(std::string_view message) { Logger::instance().write(message); }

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

// Logs the message and ends the process with status 1.
[[noreturn]] void fatal(std::string_view message);

template <typename... Args>
[[noreturn]] void fatalf(fmt::format_string<Args...> f, Args&&... args) {
  fatal(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace tarvo

#pragma once
// The process-wide logger shared by every program.
//
// Each line is "YYYY/MM/DD HH:MM:SS <message>\n" in local time. A line reaches each
// destination in a single write(2), so concurrent lines never interleave.

#include <fmt/format.h>

#include <mutex>
#include <string>
#include <string_view>

#include "common/fd.hpp"

namespace tarvo {

class Logger {
 public:
  static Logger& instance();

  // Standard output is on by default; the boot agent logs only to its file.
  void setStdout(bool enabled);
  // Adds (or replaces) the file destination; the logger owns the descriptor.
  void setFileDescriptor(int fd);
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
  Fd fd_;
  std::string* capture_ = nullptr;
};

std::string formatLogLine(std::string_view message);

template <typename... Args>
void logf(fmt::format_string<Args...> f, Args&&... args) {
  Logger::instance().write(fmt::format(f, std::forward<Args>(args)...));
}

inline void logLine(std::string_view message) { Logger::instance().write(message); }

// Logs the message and ends the process with status 1.
[[noreturn]] void fatal(std::string_view message);

template <typename... Args>
[[noreturn]] void fatalf(fmt::format_string<Args...> f, Args&&... args) {
  fatal(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace tarvo

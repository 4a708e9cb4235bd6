#pragma once
// Sends the process logger into memory for the life of the object and detaches it on
// every way out of the scope, a failed assertion or an exception included, so the
// logger never writes into a test's freed memory. One capture at a time.

#include <string>
#include <vector>

#include "common/log.hpp"

namespace tarvo::testing {

class LogCapture {
 public:
  // Refusal lines start from a fresh allowance, so earlier tests cannot use it up.
  LogCapture();
  ~LogCapture() { Logger::instance().setCapture(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything logged so far, time stamps included; safe while other threads log.
  std::string text() const { return Logger::instance().captured(); }
  // The messages without their "YYYY/MM/DD HH:MM:SS " prefix.
  std::vector<std::string> lines() const;
  bool contains(const std::string& fragment) const { return text().find(fragment) != std::string::npos; }
  // Lines containing fragment.
  size_t count(const std::string& fragment) const;
  // Times fragment occurs in the text; it may span lines ("...\n").
  size_t occurrences(const std::string& fragment) const;
  void clear();

 private:
  std::string sink_;
};

}  // namespace tarvo::testing

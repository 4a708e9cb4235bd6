#pragma once
// Sends the process logger into memory for the life of the object and puts back what
// was there before on every way out of the scope, a failed assertion included.

#include <string>
#include <vector>

#include "common/log.hpp"

namespace tarvo::testing {

class LogCapture {
 public:
  LogCapture() : previous_(Logger::instance().exchangeCapture(&sink_)) {}
  ~LogCapture() { Logger::instance().exchangeCapture(previous_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything logged so far, time stamps included; safe while other threads log.
  std::string text() const;
  // The messages without their "YYYY/MM/DD HH:MM:SS " prefix.
  std::vector<std::string> lines() const;
  bool contains(const std::string& fragment) const { return text().find(fragment) != std::string::npos; }
  // Lines containing fragment.
  size_t count(const std::string& fragment) const;
  void clear();

 private:
  std::string sink_;
  std::string* previous_;
};

}  // namespace tarvo::testing

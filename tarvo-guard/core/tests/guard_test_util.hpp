#pragma once
// Shared by the daemon's HTTP tests: running a start-up step in a forked child whose log
// goes to standard error, where death tests look for it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "common/log.hpp"

namespace tarvo::testing {

// Sends the log to standard error only (for EXPECT_EXIT inside the child).
inline void logToStderr() {
  Logger::instance().setCapture(nullptr);
  Logger::instance().setStdout(false);
  Logger::instance().setFileDescriptor(::dup(2));
}

// A literal text as a POSIX extended regular expression.
inline std::string literal(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace tarvo::testing

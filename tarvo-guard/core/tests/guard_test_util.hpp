#pragma once
// Shared by the daemon's HTTP tests: a suite-wide throw-away PKI, and running a start-up
// step in a forked child whose log goes to standard error, where death tests look for it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "common/log.hpp"
#include "common/testing/test_pki.hpp"

namespace tarvo::testing {

// A fixture whose tests share one TestPki (slow to make), with death tests forked
// without re-running the binary.
class PkiSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    GTEST_FLAG_SET(death_test_style, "fast");
    pki = new TestPki();
  }
  static void TearDownTestSuite() {
    delete pki;
    pki = nullptr;
  }
  static inline TestPki* pki = nullptr;
};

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

#pragma once
// Expectations on answers of the HTTP handlers.

#include <gtest/gtest.h>

#include <string>

#include "common/http/message.hpp"

namespace tarvo::testing {

// A plain-text error answer: status, the message and a line feed, and the headers that
// keep browsers from reading it as anything else.
inline void expectPlainError(const http::Response& res, int status, const std::string& message) {
  EXPECT_EQ(res.status, status);
  EXPECT_EQ(res.body, message + "\n");
  EXPECT_EQ(res.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(res.header("X-Content-Type-Options"), "nosniff");
}

}  // namespace tarvo::testing

#pragma once
// Scratch directories for tests, removed with everything in them at the end of scope.

#include <string>
#include <vector>

#include "common/layout.hpp"

namespace tarvo::testing {

class TempDir {
 public:
  // A fresh directory under the system's temporary directory; the prefix names it.
  explicit TempDir(const std::string& prefix = "tarvo-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return root_; }
  // root + "/" + rel
  std::string path(const std::string& rel) const { return root_ + "/" + rel; }
  // Writes rel (creating its parent directories) and returns its full path.
  std::string write(const std::string& rel, const std::string& content, unsigned mode = 0644) const;
  // Creates rel with its parents and returns its full path.
  std::string mkdir(const std::string& rel) const;

 private:
  std::string root_;
};

// A Layout whose every path lies inside a TempDir, with the shared storage, host
// configuration and account directories created.
class TempLayout {
 public:
  explicit TempLayout(const std::string& prefix = "tarvo-layout");
  const TempDir& dir() const { return dir_; }
  Layout layout;

 private:
  TempDir dir_;
};

}  // namespace tarvo::testing

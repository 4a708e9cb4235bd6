#pragma once
// Owns a file descriptor so every early return closes it.

#include <unistd.h>

#include <utility>

namespace tarvo {

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  bool valid() const { return fd >= 0; }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  // Hands the descriptor to an owner outside Fd (the logger keeps its own).
  int release() { return std::exchange(fd, -1); }
  // Closes now and reports the result, which carries delayed write errors on network
  // file systems.
  int close() { return fd >= 0 ? ::close(std::exchange(fd, -1)) : 0; }
};

}  // namespace tarvo

#include "common/testing/log_capture.hpp"

#include "common/log_limit.hpp"

namespace tarvo::testing {

namespace {
constexpr size_t kStampLength = 20;  // "YYYY/MM/DD HH:MM:SS "
}

LogCapture::LogCapture() {
  refusalLog().reset();
  Logger::instance().setCapture(&sink_);
}

std::vector<std::string> LogCapture::lines() const {
  std::string all = text();
  std::vector<std::string> out;
  size_t i = 0;
  while (i < all.size()) {
    size_t nl = all.find('\n', i);
    if (nl == std::string::npos) nl = all.size();
    std::string line = all.substr(i, nl - i);
    out.push_back(line.size() >= kStampLength ? line.substr(kStampLength) : line);
    i = nl + 1;
  }
  return out;
}

size_t LogCapture::count(const std::string& fragment) const {
  size_t n = 0;
  for (const auto& l : lines())
    if (l.find(fragment) != std::string::npos) ++n;
  return n;
}

size_t LogCapture::occurrences(const std::string& fragment) const {
  std::string all = text();
  size_t n = 0;
  for (size_t p = all.find(fragment); p != std::string::npos; p = all.find(fragment, p + 1)) ++n;
  return n;
}

void LogCapture::clear() {
  // Detached while emptied, so no line is half-written into it.
  Logger::instance().setCapture(nullptr);
  sink_.clear();
  Logger::instance().setCapture(&sink_);
}

}  // namespace tarvo::testing

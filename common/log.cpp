#include "common/log.hpp"
#include "common/log_limit.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "common/fileutil.hpp"
#include "common/textfmt.hpp"

namespace tarvo {

Logger& Logger::instance() {
  static Logger* logger = new Logger();  // never destroyed: threads may log during exit
  return *logger;
}

void Logger::setStdout(bool enabled) {
  std::lock_guard lock(mu_);
  stdout_ = enabled;
}

void Logger::setFileDescriptor(int fd) {
  std::lock_guard lock(mu_);
  fd_ = Fd(fd);
}

void Logger::closeFile() { setFileDescriptor(-1); }

void Logger::setCapture(std::string* sink) {
  std::lock_guard lock(mu_);
  capture_ = sink;
}

std::string Logger::captured() {
  std::lock_guard lock(mu_);
  return capture_ ? *capture_ : std::string();
}

std::string formatLogLine(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char prefix[32];
  std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &tm);
  // One message is one line: the line feeds that end it are the logger's to add, and
  // any inside it (a VM or host name, a command's output) are shown escaped.
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.remove_suffix(1);
  std::string line(prefix);
  line.append(escapeControls(message));
  line.push_back('\n');
  return line;
}

void Logger::write(std::string_view message) {
  std::string line = formatLogLine(message);
  std::lock_guard lock(mu_);
  if (capture_) {
    capture_->append(line);
    return;
  }
  if (stdout_) ignoreResult(writeAll(STDOUT_FILENO, line), "nowhere to report a failed log write");
  if (fd_.valid()) ignoreResult(writeAll(fd_.fd, line), "nowhere to report a failed log write");
}

std::string logValue(std::string_view value, size_t maxBytes) {
  if (value.size() <= maxBytes) return std::string(value);
  // Cut on a character boundary, so the line stays valid UTF-8.
  size_t cut = maxBytes;
  while (cut > 0 && (static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("{}...[tagliato, {} byte]", value.substr(0, cut), value.size());
}

void LogRateLimit::write(const std::string& kind, std::string_view message) {
  std::string summary;
  bool emit = false;
  {
    std::lock_guard lock(mu_);
    auto now = clock_();
    auto it = kinds_.find(kind);
    if (it == kinds_.end()) {
      // Bounded: kinds are the program's own formats, never a client's text.
      it = kinds_.emplace(kind, Window{now, 0, 0}).first;
    }
    Window& w = it->second;
    if (now - w.start >= window_) {
      if (w.dropped > 0)
        summary = fmt::format("[LOG] {} righe simili omesse nell'ultimo minuto: {}", w.dropped, logValue(kind, 120));
      w = Window{now, 0, 0};
    }
    if (w.written < burst_) {
      ++w.written;
      emit = true;
    } else {
      ++w.dropped;
    }
  }
  if (!summary.empty()) Logger::instance().write(summary);
  if (emit) Logger::instance().write(message);
}

void LogRateLimit::reset() {
  std::lock_guard lock(mu_);
  kinds_.clear();
}

LogRateLimit& refusalLog() {
  static LogRateLimit* limit = new LogRateLimit();  // never destroyed, like the logger
  return *limit;
}

void fatal(std::string_view message) {
  Logger::instance().write(message);
  std::_Exit(1);
}

}  // namespace tarvo

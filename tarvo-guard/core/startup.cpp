#include "tarvo-guard/core/startup.hpp"

#include <unistd.h>

#include <cerrno>

#include "common/fileutil.hpp"
#include "common/log.hpp"

namespace tarvo::guard {

std::string readHostName(std::string* err) {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) {
    if (err) *err = errnoText(errno);
    return {};
  }
  return buf;
}

void waitForSharedStorage(const Layout& layout, Clock& clock) {
  const std::string dir = layout.vmsXmlDir();
  // A plain file of that name does not count: the mount is not there yet.
  while (!isDirectory(dir)) {
    logf("[INIT] Waiting for shared storage {} to be mounted...", dir);
    clock.sleepSeconds(3);
  }
}

void prepareScoresDir(const Layout& layout) { (void)makeDirs(layout.scoresDir(), 0777); }

}  // namespace tarvo::guard

#include "tarvo-guard/core/startup.hpp"

#include <unistd.h>

#include <cerrno>

#include "common/fileutil.hpp"
#include "common/log.hpp"

namespace tarvo::guard {

void waitForSharedStorage(const Layout& layout, Clock& clock) {
  const std::string dir = layout.vmsXmlDir();
  // A plain file of that name does not count: the mount is not there yet.
  while (!isDirectory(dir)) {
    logf("[INIT] Waiting for shared storage {} to be mounted...", dir);
    clock.sleepSeconds(3);
  }
}

void prepareScoresDir(const Layout& layout) {
  ignoreResult(makeDirs(layout.scoresDir(), 0777), "a missing directory shows in every score write");
}

}  // namespace tarvo::guard

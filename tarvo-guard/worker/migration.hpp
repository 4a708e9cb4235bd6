#pragma once
// Live migrations: each one on a thread of its own, with its outcome reported to the
// master and remembered so the same order is not carried out twice.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/process.hpp"
#include "tarvo-guard/core/context.hpp"

namespace tarvo::guard {

// ---------------------------------------------------------------- decisions

// The two migration sets, safe for concurrent use.
class MigrationSets {
 public:
  bool inProgress(const std::string& name) const;
  // Adds the name; false when it was already there.
  bool begin(const std::string& name);
  void end(const std::string& name);
  void recordSuccess(const std::string& name, int64_t now);
  // Succeeded less than 60 seconds before now.
  bool recentlyMigrated(const std::string& name, int64_t now) const;

 private:
  mutable std::mutex mu_;
  std::set<std::string> inProgress_;
  std::map<std::string, int64_t> recent_;
};

// The failure reason of a migration command that ended without a time-out.
std::string migrationFailureReason(const CommandResult& r);

// ---------------------------------------------------------------- the unit

class Migrations {
 public:
  explicit Migrations(GuardContext& ctx) : ctx_(ctx) {}
  // Waits for the threads still running, so none outlives what it uses.
  ~Migrations() { waitAll(); }
  Migrations(const Migrations&) = delete;
  Migrations& operator=(const Migrations&) = delete;

  // Runs migrate() on a thread of its own; the name must already be in progress.
  void launch(const std::string& uuid, const std::string& name, const std::string& targetIp,
              const std::string& targetHost);
  // Runs one migration on the calling thread; the name must already be in progress.
  void migrate(const std::string& uuid, const std::string& name, const std::string& targetIp,
               const std::string& targetHost);
  void reportFailure(const std::string& uuid, const std::string& name, const std::string& reason);
  void reportSuccess(const std::string& uuid, const std::string& name, const std::string& targetHost);
  // Blocks until every migration started so far has ended.
  void waitAll();

  MigrationSets& sets() { return sets_; }

 private:
  void abortAfterTimeout(const std::string& uuid, const std::string& name, int64_t limit);
  void finishSucceeded(const std::string& uuid, const std::string& name, const std::string& targetIp,
                           const std::string& targetHost);

  GuardContext& ctx_;
  MigrationSets sets_;

  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex tasksMu_;
  std::vector<Task> tasks_;
};

}  // namespace tarvo::guard

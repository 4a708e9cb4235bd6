#pragma once
// tarvo: the operator's entry point. `tarvo status` shows the cluster on one screen: the
// master, every host, every VM and the last decisions of the journal; from the master's
// API, or from the state file when no master answers. The exit status says whether the
// cluster is degraded, so monitoring can run it.

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "common/http/client.hpp"
#include "common/layout.hpp"
#include "common/records.hpp"
#include "tarvo-guard/journal/journal.hpp"

namespace tarvo::admin {

using guard::JournalRecord;

// An order older than this is stuck.
inline constexpr int64_t kStuckOrderSeconds = 300;
inline constexpr size_t kStatusEvents = 10;

// What the screen is made of.
struct StatusView {
  bool fromMaster = false;  // false: read from the shared storage
  std::string note;         // why the master was not used, when it was not
  int64_t now = 0;
  int64_t deadThresholdSeconds = 45;
  ClusterState state;
  std::vector<JournalRecord> events;  // oldest first
};

struct Health {
  std::vector<std::string> problems;  // empty: healthy
  bool degraded() const { return !problems.empty(); }
};

Health assess(const StatusView& v);
std::string renderStatus(const StatusView& v, const Health& h);
std::string renderStatusJson(const StatusView& v, const Health& h);

struct TarvoEnv {
  const Layout& layout;
  std::ostream& out;
  std::ostream& err;
  std::function<std::shared_ptr<http::HttpClient>(const http::ClientOptions&)> makeClient;
  std::function<int64_t()> now;
  std::function<void(int seconds)> sleep;  // between --watch screens
  int apiPort = kApiPort;
  int watchRounds = -1;  // screens --watch shows before it ends; -1: until stopped
};

// Reads the view: the master's API first, the shared storage when it does not answer.
StatusView loadStatus(TarvoEnv& env);

// args are the words after the program name; returns the exit status (1 when degraded,
// 2 for a usage error or no view at all).
int runTarvo(const std::vector<std::string>& args, TarvoEnv& env);

}  // namespace tarvo::admin

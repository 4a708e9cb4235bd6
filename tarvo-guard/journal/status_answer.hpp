#pragma once
// What the master's "/api/v1/status" answers, shared with the programs that read it.

#include <cstdint>

#include "common/records.hpp"

namespace tarvo::guard {

// The cluster state as the master holds it, with the master's clock and dead threshold,
// so that a reader judges heartbeat ages as the master does.
struct StatusAnswer {
  int64_t now = 0;
  int64_t heartbeat_dead_threshold_seconds = 0;
  ClusterState state;

  static void fields(auto& s, auto& v) {
    v("now", s.now);
    v("heartbeat_dead_threshold_seconds", s.heartbeat_dead_threshold_seconds);
    v("state", s.state);
  }
};

}  // namespace tarvo::guard

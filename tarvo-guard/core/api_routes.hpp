#pragma once
// The master REST API's routes. Each module owns a table of its routes; the daemon joins
// them, and every route is served as enableCORS around requireAPIAuth around the route's
// method rule around its handler. A route without a handler answers the plain 404 until
// it exists.

#include <functional>
#include <mutex>
#include <string>

#include "common/http/router.hpp"
#include "tarvo-guard/core/context.hpp"

namespace tarvo::guard {

// A route's handler, called with the context of the master term serving it.
using RouteHandler = std::function<void(GuardContext&, const http::Request&, http::Response&)>;
using ApiRoute = http::Route<GuardContext>;
using ApiRoutes = http::Routes<GuardContext>;

// The bearer check with the daemon's texts; passes everything when "api_require_auth"
// is false.
http::Handler requireAPIAuth(const GuardContext& ctx, http::Handler next);

// A fresh router for one master term, each route's handler bound to ctx.
http::Router buildApiRouter(GuardContext& ctx, const ApiRoutes& routes);

// How a request's failed save is answered: with the API's 500 "Error saving cluster
// state" and the reason in the log, or with the plain 500 of the routes that have always
// answered so (heartbeat, mode); the store logs the reason when failures begin. A request
// that had to write never answers success when the write failed.
enum class SaveFailure { StateError, Plain };

// What a master request that changes the cluster state holds while it does: the state
// lock, taken while this process holds the master role. Without the role the 503 answer
// is made at once and the hold is empty. The handler checks, changes and calls save();
// the lock goes with the hold.
class MasterWrite {
 public:
  MasterWrite(GuardContext& ctx, http::Response& res, SaveFailure onFailure = SaveFailure::StateError);
  MasterWrite(const MasterWrite&) = delete;
  MasterWrite& operator=(const MasterWrite&) = delete;

  explicit operator bool() const { return held_; }
  ClusterState& state() { return ctx_.store.state; }

  // Writes the state. False, with the answer made, when that failed: 503 when the role
  // was lost meanwhile (nothing written; undoIfRoleLost, when given, takes the change out
  // of memory again), else 500 as onFailure says. A change kept in memory after a failed
  // write reaches the file with the next save.
  [[nodiscard]] bool save(const std::function<void()>& undoIfRoleLost = {});

 private:
  GuardContext& ctx_;
  http::Response& res_;
  SaveFailure onFailure_;
  std::unique_lock<std::mutex> lock_;
  bool held_ = false;
};

}  // namespace tarvo::guard

#pragma once
// Which handler serves a request: exact paths, prefix routes and upgrade routes. Apart
// from the frame (server.hpp), so code that only declares routes does not compile against
// Boost.Asio and Beast.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/http/message.hpp"

namespace tarvo::http {

// A request that asks to switch protocols; defined with the frame (server.hpp).
struct Upgrade;
using UpgradeHandler = std::function<void(Upgrade&)>;

// An answer given after the handler returned. The first send() answers; later ones, and
// those after the deadline's answer, do nothing. Safe from any thread. Dropping a Reply
// that has not answered closes its connection.
class Reply {
 public:
  virtual ~Reply() = default;
  // Headers the handler set on its Response before it returned (CORS) stay unless res
  // sets them too.
  virtual void send(Response res) = 0;
  // Whether an answer was given, by send() or by the deadline.
  virtual bool done() const = 0;
};

// Called by a handler: the Response it returns with is not sent, the Reply answers
// instead, and `otherwise` goes out if nothing was sent `within` the deadline. Null when
// the frame is not running the handler (a test calling it directly): it must answer at
// once.
std::shared_ptr<Reply> deferAnswer(std::chrono::milliseconds within, Response otherwise);

// The usual answer to a method a route does not act on: 405 "Method Not Allowed".
void methodNotAllowed(const Request& req, Response& res);

// h for the methods listed (for every method when the list is empty); wrongMethod (by
// default methodNotAllowed) for any other.
Handler withMethods(std::vector<std::string> methods, Handler h, Handler wrongMethod = {});

// One entry of a module's route table. Its handler takes the module's context, bound
// when the service builds its Router (Router::add).
template <typename Ctx>
struct Route {
  std::string path{};
  // The methods the handler acts on; empty: every method. The router answers any other
  // with wrongMethod, inside the service's guard, so the token is still checked first.
  std::vector<std::string> methods{};
  std::function<void(Ctx&, const Request&, Response&)> handler{};
  void (*wrongMethod)(const Request&, Response&) = methodNotAllowed;
  // Served without the service's guard: the console tunnel (its ticket is its check) and
  // the viewer's static files.
  bool open = false;
  // Also every path that starts with path (longest prefix wins; exact paths come first).
  bool prefix = false;
  // Requests that carry "Upgrade" go here instead of to handler.
  std::function<void(Ctx&, Upgrade&)> upgrade{};
};
template <typename Ctx>
using Routes = std::vector<Route<Ctx>>;

// What a service puts around every route it guards: its wrappers (token, CORS) and the
// head check that matches them.
struct Guard {
  std::function<Handler(Handler)> wrap;
  HeadCheck check;
};

class Router {
 public:
  // check, when set, runs on the request head before any byte of the body is read.
  void handle(const std::string& path, Handler h, HeadCheck check = {});
  // Every path that starts with prefix (longest prefix wins); exact paths come first.
  void handlePrefix(const std::string& prefix, Handler h, HeadCheck check = {});
  // Requests to path that carry "Upgrade" go to up; all others to h.
  void handleUpgrade(const std::string& path, UpgradeHandler up, Handler h);
  // Every route of a table, its handler bound to ctx (which must outlive the router),
  // guarded unless open.
  template <typename Ctx>
  void add(const Routes<Ctx>& table, Ctx& ctx, const Guard& guard = {});

  // Runs the matching handler, or the plain 404. Fills in the text/plain label.
  void dispatch(const Request& req, Response& res) const;
  // The upgrade handler for this request, or null.
  const UpgradeHandler* upgradeFor(const Request& req) const;
  // Runs the head check of the route req goes to; true when it refused (res holds the
  // answer).
  bool refuseHead(const Request& head, Response& res) const;
  // Whether the route path goes to has a head check; whether any route serves path.
  bool checksHead(const std::string& path) const;
  bool serves(const std::string& path) const;

 private:
  struct Entry {
    Handler handler;
    HeadCheck check;
  };
  const Entry* find(const std::string& path) const;

  std::map<std::string, Entry> exact_;
  std::map<std::string, Entry> prefix_;
  std::map<std::string, UpgradeHandler> upgrade_;
};

template <typename Ctx>
void Router::add(const Routes<Ctx>& table, Ctx& ctx, const Guard& guard) {
  for (const auto& r : table) {
    Handler h;
    if (r.handler) {
      h = withMethods(
          r.methods, [&ctx, fn = r.handler](const Request& req, Response& res) { fn(ctx, req, res); },
          r.wrongMethod);
    }
    HeadCheck check;
    if (!r.open) {
      if (guard.wrap) h = guard.wrap(std::move(h));
      check = guard.check;
    }
    if (r.upgrade) {
      handleUpgrade(r.path, [&ctx, up = r.upgrade](Upgrade& u) { up(ctx, u); }, std::move(h));
    } else if (r.prefix) {
      handlePrefix(r.path, std::move(h), std::move(check));
    } else {
      handle(r.path, std::move(h), std::move(check));
    }
  }
}

// The platform's answer to a path nobody serves.
void notFound(Response& res);

// The head check of a route that takes bodies from anyone: without a check of its own a
// route takes at most ServerOptions::uncheckedBodyBytes.
HeadCheck anyHead();

}  // namespace tarvo::http

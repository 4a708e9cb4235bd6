#pragma once
// Which handler serves a request: exact paths, prefix routes and upgrade routes. Apart
// from the frame (server.hpp), so code that only declares routes does not compile against
// Boost.Asio and Beast.

#include <functional>
#include <map>
#include <string>

#include "common/http/message.hpp"

namespace tarvo::http {

// A request that asks to switch protocols; defined with the frame (server.hpp).
struct Upgrade;
using UpgradeHandler = std::function<void(Upgrade&)>;

class Router {
 public:
  // check, when set, runs on the request head before any byte of the body is read.
  void handle(const std::string& path, Handler h, HeadCheck check = {});
  // Every path that starts with prefix (longest prefix wins); exact paths come first.
  void handlePrefix(const std::string& prefix, Handler h, HeadCheck check = {});
  // Requests to path that carry "Upgrade" go to up; all others to h.
  void handleUpgrade(const std::string& path, UpgradeHandler up, Handler h);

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
  struct Route {
    Handler handler;
    HeadCheck check;
  };
  const Route* find(const std::string& path) const;

  std::map<std::string, Route> exact_;
  std::map<std::string, Route> prefix_;
  std::map<std::string, UpgradeHandler> upgrade_;
};

// The platform's answer to a path nobody serves.
void notFound(Response& res);

// The head check of a route that takes bodies from anyone: without a check of its own a
// route takes at most ServerOptions::uncheckedBodyBytes.
HeadCheck anyHead();

}  // namespace tarvo::http

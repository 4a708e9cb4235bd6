#include "tarvo-vncproxy/routes.hpp"

#include "common/http/wrappers.hpp"
#include "common/inventory/inventory.hpp"
#include "tarvo-vncproxy/console.hpp"
#include "tarvo-vncproxy/hardware.hpp"
#include "tarvo-vncproxy/static_files.hpp"
#include "tarvo-vncproxy/tunnel.hpp"
#include "tarvo-vncproxy/viewer_file.hpp"

namespace tarvo::vncproxy {

http::Router proxyRoutes(const ProxyContext& ctx) {
  http::BearerAuth auth;
  auth.required = ctx.config.authOn();
  auth.token = ctx.token;
  const http::HeadCheck check = http::corsHeadCheck(http::bearerHeadCheck(auth), kCorsMethods);
  auto protect = [auth](http::Handler h) {
    return http::enableCORS(http::requireBearer(auth, std::move(h)), kCorsMethods);
  };
  http::Router r;
  r.handleUpgrade(
      "/api/v1/vm/novnc", [&ctx](http::Upgrade& up) { handleNoVNC(ctx, up); },
      [&ctx](const http::Request& req, http::Response& res) { handleNoVNCPlain(ctx, req, res); });
  r.handle("/api/v1/vm/console-ticket", protect([&ctx](const http::Request& req, http::Response& res) {
             handleCreateConsoleTicket(ctx, req, res);
           }), check);
  for (const auto& route : inventory::inventoryRoutes())
    r.handle(route.path, protect(inventory::bindInventory(inventory::proxyInventory(*ctx.runner), route.handler)), check);
  r.handle("/api/v1/vm/viewer-file", protect([&ctx](const http::Request& req, http::Response& res) {
             handleCreateViewerFile(ctx, req, res);
           }), check);
  r.handle("/api/v1/hardware/usb",
           protect([&ctx](const http::Request& req, http::Response& res) { listUSBHandler(ctx, req, res); }), check);
  r.handle("/api/v1/hardware/pci",
           protect([&ctx](const http::Request& req, http::Response& res) { listPCIHandler(ctx, req, res); }), check);
  http::Handler files = [root = ctx.layout.novncDir()](const http::Request& req, http::Response& res) {
    serveStatic(root, "/novnc", req, res);
  };
  r.handle("/novnc", files);
  r.handlePrefix("/novnc/", files);
  return r;
}

}  // namespace tarvo::vncproxy

#include "tarvo-vncproxy/routes.hpp"

#include "common/http/wrappers.hpp"
#include "common/inventory/inventory.hpp"
#include "tarvo-vncproxy/console.hpp"
#include "tarvo-vncproxy/hardware.hpp"
#include "tarvo-vncproxy/static_files.hpp"
#include "tarvo-vncproxy/tunnel.hpp"
#include "tarvo-vncproxy/viewer_file.hpp"

namespace tarvo::vncproxy {

namespace {

void serveViewerFiles(const ProxyContext& ctx, const http::Request& req, http::Response& res) {
  serveStatic(ctx.layout.novncDir(), "/novnc", req, res);
}

}  // namespace

http::Routes<const ProxyContext> proxyRouteTable(const ProxyContext& ctx) {
  using Route = http::Route<const ProxyContext>;
  auto open = [](Route r) {
    r.open = true;
    return r;
  };
  Route tunnel{"/api/v1/vm/novnc", {}, handleNoVNCPlain};
  tunnel.upgrade = handleNoVNC;
  Route files{"/novnc/", {}, serveViewerFiles};
  files.prefix = true;
  http::Routes<const ProxyContext> table = {
      open(tunnel),
      {"/api/v1/vm/console-ticket", {}, handleCreateConsoleTicket},
      {"/api/v1/vm/viewer-file", {}, handleCreateViewerFile},
      {"/api/v1/hardware/usb", {}, listUSBHandler},
      {"/api/v1/hardware/pci", {}, listPCIHandler},
      open({"/novnc", {}, serveViewerFiles}),
      open(files),
  };
  // The lists as this proxy serves them: every method, short pool entries.
  const inventory::InventoryOptions opt = inventory::proxyInventory(*ctx.runner);
  for (const auto& list : inventory::inventoryRoutes()) {
    table.push_back({list.path, inventory::listMethods(opt),
                     [opt, h = list.handler](const ProxyContext&, const http::Request& req, http::Response& res) {
                       h(opt, req, res);
                     }});
  }
  return table;
}

http::Router proxyRoutes(const ProxyContext& ctx) {
  http::BearerAuth auth;
  auth.required = ctx.config.authOn();
  auth.token = ctx.token;
  http::Guard guard;
  guard.wrap = [auth](http::Handler h) {
    return http::enableCORS(http::requireBearer(auth, std::move(h)), kCorsMethods);
  };
  guard.check = http::corsHeadCheck(http::bearerHeadCheck(auth), kCorsMethods);
  http::Router r;
  r.add(proxyRouteTable(ctx), ctx, guard);
  return r;
}

}  // namespace tarvo::vncproxy

#include "tarvo-vncproxy/viewer_file.hpp"

#include <fmt/format.h>

#include "common/http/server.hpp"
#include "common/log.hpp"
#include "common/validate.hpp"
#include "tarvo-vncproxy/console.hpp"
#include "tarvo-vncproxy/relay.hpp"

namespace tarvo::vncproxy {

std::string viewerFileHost(std::string_view host) {
  // A bracketed IPv6 literal is the one host with colons of its own: cutting at its
  // last colon would leave "[fe80:" in the file.
  if (host.starts_with('[')) {
    size_t close = host.find(']');
    if (close != std::string_view::npos && (close + 1 == host.size() || host[close + 1] == ':'))
      return std::string(host.substr(1, close - 1));
  }
  size_t colon = host.rfind(':');
  return std::string(colon == std::string_view::npos ? host : host.substr(0, colon));
}

std::string viewerFileDisposition(std::string_view vmName) {
  std::string quoted;
  for (char c : vmName) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return "attachment; filename=\"" + quoted + ".vv\"";
}

std::string viewerFileBody(std::string_view host, int port, std::string_view vmName) {
  return fmt::format("[virt-viewer]\ntype=vnc\nhost={}\nport={}\ntitle={} - Tarvo-HV\ndelete-this-file=1\n", host, port,
                     vmName);
}

void handleCreateViewerFile(const ProxyContext& ctx, const http::Request& req, http::Response& res) {
  std::string vm = req.query("vmname");
  if (vm.empty()) return http::errorReply(res, 400, R"({"error": "parametro 'vmname' mancante"})");
  // A line break would add lines of its own to the viewer file and the header.
  if (validate::hasControlChars(vm)) return http::errorReply(res, 400, R"({"error": "parametro 'vmname' non valido"})");
  auto vnc = localVNCAddress(*ctx.runner, vm);
  if (!vnc) return http::errorReply(res, 404, R"({"error": "VM non trovata o spenta"})");
  std::string requester;
  uint16_t ignored = 0;
  http::splitHostPort(req.remoteAddr, &requester, &ignored);
  auto port = startSingleUseVNCRelay(ctx.relay, *vnc, vm, requester);
  if (!port) {
    logf("[VIEWER] Impossibile avviare il relay per '{}': {}", vm, port.error());
    return http::errorReply(res, 503,
                            R"({"error": "nessuna porta disponibile per il viewer nativo, riprovare tra poco"})");
  }
  res.status = 200;
  res.setHeader("Content-Type", "application/x-virt-viewer");
  res.setHeader("Content-Disposition", viewerFileDisposition(vm));
  res.body = viewerFileBody(viewerFileHost(req.header("Host")), *port, vm);
}

}  // namespace tarvo::vncproxy

#pragma once
// The native viewer's route: a single-use relay and the virt-viewer file that points the
// user's desktop viewer at it.

#include <string>
#include <string_view>

#include "common/http/message.hpp"
#include "tarvo-vncproxy/context.hpp"

namespace tarvo::vncproxy {

// The host name the client used, from its Host value: the port cut at the last ":",
// brackets of an IPv6 literal removed ("[fe80::1]:8081" -> "fe80::1").
std::string viewerFileHost(std::string_view hostHeader);

// "attachment; filename=\"<name>.vv\"" with the name as a quoted string.
std::string viewerFileDisposition(std::string_view vmName);

std::string viewerFileBody(std::string_view host, int port, std::string_view vmName);

// "/api/v1/vm/viewer-file" (behind CORS and the bearer token).
void handleCreateViewerFile(const ProxyContext& ctx, const http::Request& req, http::Response& res);

}  // namespace tarvo::vncproxy

#include "tarvo-vncproxy/console.hpp"

#include <cctype>
#include <charconv>

#include "common/ascii.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/log_limit.hpp"
#include "common/textfmt.hpp"
#include "common/validate.hpp"
#include "common/virt/commands.hpp"

namespace tarvo::vncproxy {

// Names with control characters (NUL included) are refused before they reach the log or
// virsh: a line feed would forge log lines, a NUL would cut the name short.
static bool acceptableVmName(std::string_view name) { return !validate::hasControlChars(name); }

Result<int> parseVncDisplay(std::string_view output) {
  std::string text = trimSpace(output);
  size_t colon = text.rfind(':');
  std::string_view display = colon == std::string::npos ? std::string_view{} : std::string_view(text).substr(colon + 1);
  int n = -1;
  bool digits = !display.empty() && display.size() <= 5 &&
                display.find_first_not_of("0123456789") == std::string_view::npos;
  if (digits) std::from_chars(display.data(), display.data() + display.size(), n);
  // A display that would put the port past 65535 is no VNC server of ours either.
  if (colon == std::string::npos || !digits || n < 0 || n > 65535 - 5900)
    return Error{"formato display VNC inatteso: " + tarvo::quoted(text)};
  return 5900 + n;
}

Result<std::string> localVNCAddress(CommandRunner& runner, const std::string& vmName) {
  Command cmd;
  cmd.argv = virt::virsh::vncdisplay(vmName);
  cmd.timeout = kVirshTimeLimit;
  CommandResult r = runner.run(cmd);
  if (!r.ok()) return Error{r.errorText()};
  auto port = parseVncDisplay(r.out);
  if (!port) return Error{port.error()};
  return "127.0.0.1:" + std::to_string(*port);
}

namespace {

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// True when any header of that name lists token among its comma-separated values.
bool headerListHas(const http::Request& req, std::string_view name, std::string_view token, bool caseless) {
  for (const auto& [k, v] : req.headers) {
    if (!equalsIgnoringCase(k, name)) continue;
    std::string_view rest = v;
    while (true) {
      size_t comma = rest.find(',');
      std::string_view item = trimmed(rest.substr(0, comma));
      if (caseless ? equalsIgnoringCase(item, token) : item == token) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

// The base64 text of 16 bytes: 22 alphabet characters and "==".
bool validKey(std::string_view key) {
  if (key.size() != 24 || key.substr(22) != "==") return false;
  for (char c : key.substr(0, 22))
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/')) return false;
  return true;
}

constexpr const char* kNotWebSocket = "websocket: the client is not using the websocket protocol: ";

}  // namespace

UpgradeCheck checkUpgrade(const http::Request& req, unsigned httpVersion) {
  UpgradeCheck c;
  auto refuse = [&](int status, std::string error) {
    c.status = status;
    c.error = std::move(error);
    return c;
  };
  if (!headerListHas(req, "Connection", "upgrade", true))
    return refuse(400, std::string(kNotWebSocket) + "'upgrade' token not found in 'Connection' header");
  if (!headerListHas(req, "Upgrade", "websocket", true))
    return refuse(400, std::string(kNotWebSocket) + "'websocket' token not found in 'Upgrade' header");
  if (req.method != "GET") return refuse(405, std::string(kNotWebSocket) + "request method is not GET");
  if (httpVersion < 11) return refuse(400, std::string(kNotWebSocket) + "HTTP version is not 1.1");
  if (!headerListHas(req, "Sec-WebSocket-Version", "13", false))
    return refuse(400, "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header");
  std::string origin = req.header("Origin");
  if (!origin.empty()) {
    std::string host = req.header("Host");
    if (origin != "https://" + host && origin != "http://" + host)
      return refuse(403, "websocket: request origin not allowed by Upgrader.CheckOrigin");
  }
  if (!validKey(trimmed(req.header("Sec-WebSocket-Key"))))
    return refuse(400, "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must be Base64 encoded "
                       "value of 16-byte in length");
  if (headerListHas(req, "Sec-WebSocket-Protocol", "binary", false)) c.subprotocol = "binary";
  return c;
}

void handleCreateConsoleTicket(const ProxyContext& ctx, const http::Request& req, http::Response& res) {
  std::string vm = req.query("vmname");
  if (vm.empty()) return http::errorReply(res, 400, R"({"error": "parametro 'vmname' mancante"})");
  if (!acceptableVmName(vm)) return http::errorReply(res, 400, R"({"error": "parametro 'vmname' non valido"})");
  auto ticket = ctx.tickets->generate(vm);
  if (!ticket) return http::errorReply(res, 500, R"({"error": "impossibile generare il ticket"})");
  json::Writer w;
  w.beginObject();
  w.key("token");
  w.string(*ticket);
  w.key("expires_in_seconds");
  w.integer(ctx.tickets->lifetime());
  w.endObject();
  http::jsonReply(res, 200, w.take());
}

ConsolePlan planConsole(const ProxyContext& ctx, const http::Request& req, unsigned httpVersion) {
  ConsolePlan p;
  std::string vm = req.query("vmname");
  if (vm.empty()) {
    http::errorReply(p.refusal, 400, "Missing vmname parameter");
    return p;
  }
  if (!acceptableVmName(vm)) {
    http::errorReply(p.refusal, 400, "Invalid vmname parameter");
    return p;
  }
  if (ctx.config.authOn()) {
    std::string token = req.query("token");
    if (token.empty() || !ctx.tickets->touch(token, vm)) {
      refusalLogf("[SECURITY] Tentativo di accesso alla console di '{}' da {} respinto: ticket mancante, scaduto o "
                  "non valido per questa VM.",
                  logValue(vm), req.remoteAddr);
      http::errorReply(p.refusal, 401, "Ticket di accesso non valido o scaduto");
      return p;
    }
  }
  auto addr = localVNCAddress(*ctx.runner, vm);
  if (!addr) {
    http::errorReply(p.refusal, 404, "VM non trovata o spenta");
    return p;
  }
  UpgradeCheck up = checkUpgrade(req, httpVersion);
  if (!up.ok()) {
    logf("[VNC-PROXY] Errore upgrade WebSocket: {}", up.error);
    http::plainError(p.refusal, up.status);
    return p;
  }
  p.accepted = true;
  p.vmName = std::move(vm);
  p.vncAddress = std::move(*addr);
  p.subprotocol = std::move(up.subprotocol);
  return p;
}

}  // namespace tarvo::vncproxy

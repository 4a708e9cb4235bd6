#include "tarvo-guard/core/peer_client.hpp"

#include "common/fileutil.hpp"
#include "common/http/client.hpp"
#include "common/log.hpp"

namespace tarvo::guard {

// One peer kind: its scheme and the HTTP client that speaks to it.
struct CurlPeerClient::Client {
  std::string scheme = "http";
  std::unique_ptr<http::CurlHttpClient> http = std::make_unique<http::CurlHttpClient>();

  // Set at start-up, before any request.
  void useTls(http::ClientTls material) {
    scheme = "https";
    http = std::make_unique<http::CurlHttpClient>(http::ClientOptions{std::move(material)});
  }

  HttpResult perform(const char* method, const std::string& host, int port, const std::string& path,
                     const std::string* body, const std::string& token, bool sendToken,
                     std::optional<std::chrono::milliseconds> limit = std::nullopt) {
    http::ClientRequest req;
    req.timeLimit = limit;
    req.method = method;
    req.url = scheme + "://" + http::urlHost(host) + ":" + std::to_string(port) + path;
    if (sendToken) req.headers.emplace_back("Authorization", "Bearer " + token);
    if (body) {
      req.headers.emplace_back("Content-Type", "application/json");
      req.body = *body;
    }
    auto r = http->send(req);
    if (!r) return Error{Code::kUnavailable, r.error()};
    return HttpAnswer{r->status, std::move(r->body)};
  }
};

namespace {

// Both peer kinds trust the boot agents' CA and present the same client certificate.
// setting names the option that turned TLS on, for the message when the CA is unusable.
http::ClientTls peerTls(const GuardConfig& cfg, std::string_view setting) {
  http::ClientTlsWords words{
      {fmt::format("[FATAL] {} e' attivo ma la CA {{0}} non e' leggibile: {{1}}", setting),
       "[FATAL] Nessun certificato valido trovato in {0}"},
      "[FATAL] Impossibile caricare il certificato client mTLS ({0} / {1}): {2}"};
  auto material =
      http::loadClientTls(cfg.boot_agent_ca_file, cfg.boot_agent_client_cert_file, cfg.boot_agent_client_key_file, words);
  if (!material) fatal(material.error());
  return *material;
}

}  // namespace

CurlPeerClient::CurlPeerClient(int bootPort, int apiPort)
    : boot_(std::make_unique<Client>()), api_(std::make_unique<Client>()), bootPort_(bootPort), apiPort_(apiPort) {}

CurlPeerClient::~CurlPeerClient() = default;

void CurlPeerClient::initBootAgentClient(const GuardConfig& cfg) {
  const std::string& tokenFile = cfg.boot_agent_auth_token_file;
  auto token = readToken(tokenFile);
  if (!token) fatalf("[FATAL] Impossibile leggere {} (token condiviso con tarvo-boot): {}", tokenFile, token.error());
  if (token->empty()) fatalf("[FATAL] {} e' vuoto.", tokenFile);
  bootToken_ = *token;

  if (!cfg.bootAgentUseTls()) {
    logLine("[SECURITY-WARNING] Comunicazione con tarvo-boot in HTTP semplice (boot_agent_use_tls=false). Non "
            "adatto a produzione/NATO/Common Criteria.");
    boot_->scheme = "http";
    return;
  }
  http::ClientTls material = peerTls(cfg, "boot_agent_use_tls");
  if (material.clientCert) logLine("[INIT] mTLS verso tarvo-boot attivo: certificato client caricato.");
  boot_->useTls(std::move(material));
  logf("[INIT] Comunicazione con tarvo-boot in HTTPS, CA: {}", cfg.boot_agent_ca_file);
}

void CurlPeerClient::initAPIClient(const GuardConfig& cfg, const std::string& apiToken) {
  apiToken_ = apiToken;
  apiSendsToken_ = cfg.apiRequireAuth();
  if (!cfg.apiRequireTls()) {
    api_->scheme = "http";
    return;
  }
  api_->useTls(peerTls(cfg, "api_require_tls"));
}

HttpResult CurlPeerClient::bootAgentRequest(const std::string& host, const std::string& path) {
  return boot_->perform("GET", host, bootPort_, path, nullptr, bootToken_, true);
}

HttpResult CurlPeerClient::apiPostToNodeBoot(const std::string& host, const std::string& path,
                                             const std::string& body) {
  return boot_->perform("POST", host, bootPort_, path, &body, bootToken_, true);
}

HttpResult CurlPeerClient::apiPost(const std::string& host, const std::string& path, const std::string& body) {
  return api_->perform("POST", host, apiPort_, path, &body, apiToken_, apiSendsToken_);
}

HttpResult CurlPeerClient::apiPostWithin(const std::string& host, const std::string& path, const std::string& body,
                                         std::chrono::milliseconds limit) {
  return api_->perform("POST", host, apiPort_, path, &body, apiToken_, apiSendsToken_, limit);
}

const std::string& CurlPeerClient::bootScheme() const { return boot_->scheme; }
const std::string& CurlPeerClient::apiScheme() const { return api_->scheme; }

namespace {

CurlPeerClient& processClient(GuardContext& ctx) {
  static CurlPeerClient* client = nullptr;  // lives as long as the process; threads use it to the end
  if (!client) client = new CurlPeerClient();
  ctx.peers = client;
  return *client;
}

}  // namespace

void initBootAgentClient(GuardContext& ctx) { processClient(ctx).initBootAgentClient(ctx.config); }

void initAPIClient(GuardContext& ctx) { processClient(ctx).initAPIClient(ctx.config, ctx.apiToken); }

}  // namespace tarvo::guard

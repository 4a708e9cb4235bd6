// tarvo-boot: the host agent. Checks the host at start, then serves the cluster state,
// power profiles, logs, account sync and command execution on one port.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "common/cli.hpp"
#include "common/fileutil.hpp"
#include "common/http/server.hpp"
#include "common/log.hpp"
#include "common/process.hpp"
#include "tarvo-boot/context.hpp"
#include "tarvo-boot/handlers.hpp"
#include "tarvo-boot/routes.hpp"
#include "tarvo-boot/tls.hpp"

using namespace tarvo;
using namespace tarvo::boot;

int main(int argc, char** argv) {
  ignoreSigpipe();
  if (int rc = daemonArguments(argc, argv, "tarvo-boot",
                               "The Tarvo host agent: pre-flight checks, state cache, power profiles,\n"
                               "logs, user sync and command execution. Reads /etc/tarvo/boot.json.");
      rc >= 0)
    return rc;
  BootContext ctx;
  ctx.runner = &processRunner();
  ctx.clock = &realClock();
  const Layout& layout = ctx.layout;

  auto logFile = openLogFile(layout.bootLogFile, 0666);
  if (!logFile) {
    std::printf("Impossibile aprire il log: %s\n", logFile.error().c_str());
    return 1;
  }
  Logger::instance().setStdout(false);
  Logger::instance().setFileDescriptor(logFile->release());

  const std::string rule(51, '=');
  logLine(rule);
  logLine("[TARVO-BOOT] Avvio Agente di Resilienza & Eco-Manager...");
  logLine(rule);
  if (auto limit = raiseOpenFileLimit(); !limit) logf("[WARNING] Limite dei file aperti invariato: {}", limit.error());

  ctx.hostName = hostName().valueOr("");
  runPreFlightChecks(ctx);

  if (auto loaded = loadBootConfig(layout, &ctx.config); !loaded) fatal(loaded.error());
  if (auto loaded = loadAuthToken(ctx.config, &ctx.token); !loaded) fatal(loaded.error());

  http::ServerOptions opts;
  opts.address = ctx.config.listenAddress;
  const bool tls = ctx.config.tlsOn();
  if (tls) {
    auto built = buildTLSConfig(ctx.config);
    if (!built) fatalf("[FATAL] require_tls e' attivo ma la configurazione TLS non e' valida: {}", built.error());
    opts.tls = std::move(*built);
    logf("[BOOT] Agente in ascolto su {} in HTTPS (TLS 1.2, suite FIPS-approved, State Proxy & Power Management)...",
         opts.address);
  } else {
    logLine("[SECURITY-WARNING] TLS DISATTIVATO (require_tls=false). Tutto il traffico, incluso l'eventuale token "
            "di autenticazione, viaggia in CHIARO. Non adatto a produzione/NATO/Common Criteria.");
    logf("[BOOT] Agente in ascolto su {} in HTTP semplice (State Proxy & Power Management)...", opts.address);
  }

  http::Server server(bootRoutes(ctx), opts);
  std::string err = server.listenAndServe();
  if (tls) fatalf("[CRITICAL] Impossibile avviare il proxy locale in TLS: {}", err);
  fatalf("[CRITICAL] Impossibile avviare il proxy locale: {}", err);
}

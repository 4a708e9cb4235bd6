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

  int fd = ::open(layout.bootLogFile.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    std::printf("Impossibile aprire il log: open %s: %s\n", layout.bootLogFile.c_str(), errnoText(errno).c_str());
    return 1;
  }
  Logger::instance().setStdout(false);
  Logger::instance().setFileDescriptor(fd);

  const std::string rule(51, '=');
  logLine(rule);
  logLine("[TARVO-BOOT] Avvio Agente di Resilienza & Eco-Manager...");
  logLine(rule);
  if (auto limit = raiseOpenFileLimit(); !limit) logf("[WARNING] Limite dei file aperti invariato: {}", limit.error());

  ctx.hostName = hostName().valueOr("");
  runPreFlightChecks(ctx);

  if (std::string f = loadBootConfig(layout, &ctx.config); !f.empty()) fatal(f);
  if (std::string f = loadAuthToken(ctx.config, &ctx.token); !f.empty()) fatal(f);

  http::ServerOptions opts;
  opts.address = ctx.config.listenAddress;
  const bool tls = ctx.config.tlsOn();
  if (tls) {
    std::string err;
    opts.tls = buildTLSConfig(ctx.config, &err);
    if (!opts.tls) fatalf("[FATAL] require_tls e' attivo ma la configurazione TLS non e' valida: {}", err);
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

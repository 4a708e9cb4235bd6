#pragma once
// The agent's request handlers, each a plain function of the context and the request.

#include <cstdint>
#include <string>

#include "common/http/message.hpp"
#include "common/result.hpp"
#include "tarvo-boot/context.hpp"

namespace tarvo::boot {

// ---- state proxy and start-up checks
void runPreFlightChecks(const BootContext& ctx);
void syncLocalCache(const Layout& layout);
void handleLocalStateProxy(const BootContext& ctx, const http::Request& req, http::Response& res);

// ---- power profiles
// Writes the governor to every scaling-governor file, in byte order of the paths.
// Returns an error text only when there is no such file; per-core failures are logged.
Result<void> setCPUGovernor(const Layout& layout, const std::string& governor);
void handlePowerEco(const BootContext& ctx, const http::Request& req, http::Response& res);
void handlePowerBoost(const BootContext& ctx, const http::Request& req, http::Response& res);

// ---- logs
inline constexpr int64_t kDefaultLogLines = 200;
inline constexpr int64_t kMaxLogLines = 5000;
inline constexpr int64_t kTailWindowBytes = 2 * 1024 * 1024;

struct Tail {
  std::string content;
  bool truncated = false;
};
// Fails when the file could not be opened, examined or read.
using TailResult = Result<Tail>;

int64_t parseLinesParam(const http::Request& req);
std::string resolveGuardLogPath(const Layout& layout);
TailResult tailFile(const std::string& path, int64_t n);
bool validVmName(std::string_view name);
void handleLogGuard(const BootContext& ctx, const http::Request& req, http::Response& res);
void handleLogVM(const BootContext& ctx, const http::Request& req, http::Response& res);
void handleLogVMList(const BootContext& ctx, const http::Request& req, http::Response& res);

// ---- accounts and commands
bool safeUserName(std::string_view name);
// The user's file in the sudoers drop-in directory, under a name sudo reads.
std::string sudoDropInName(std::string_view user);
void handleUserSync(const BootContext& ctx, const http::Request& req, http::Response& res);
void handleClusterExec(const BootContext& ctx, const http::Request& req, http::Response& res);

}  // namespace tarvo::boot

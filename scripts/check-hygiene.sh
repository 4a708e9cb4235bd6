#!/usr/bin/env bash
# The toolkit rules of the code base, checked by grep (ctest runs it as hygiene_rule):
#
#   1. Descriptors: a raw ::open/::openat/::close belongs to the descriptor owner
#      (common/fd.hpp, common/fileutil.*); elsewhere a descriptor goes into an Fd on the
#      line that opens it.
#   2. Processes: fork, popen and system belong to the process runner (common/process.cpp).
#   3. No std::regex: its matcher recurses per character, and the code base parses by hand.
#   4. nlohmann belongs to the JSON module (common/json.*); everything else uses its
#      field lists.
#   5. Methods: a route's methods are in its route table and enforced by the router
#      (common/http/router.*); a handler that compares req.method repeats the table.
#
# Each remaining exception is named below with its reason: "file ## text of the line ##
# reason". A new one fails until it moves to its owner or is named here.
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"

ALLOWED_DESCRIPTORS='
common/http/server.cpp ## ::close(fd) ## an accepted socket the frame could not adopt, closed at once
common/log.cpp ## ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT ## the log file, held for the process'"'"'s life
common/log.cpp ## ::close(fd_) ## the log file, replaced or at exit
common/virt/libvirt_hypervisor.cpp ## ::close(fd) ## the pipe end libvirt'"'"'s event loop gave up
tarvo-boot/accounts.cpp ## ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY ## handed to fdopendir, which owns it
tarvo-boot/accounts.cpp ## ::close(listFd) ## fdopendir refused it, so it is still ours
tarvo-boot/accounts.cpp ## ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL ## sudoers drop-in, closed with its result checked
tarvo-boot/accounts.cpp ## ::close(fd) != 0 ## the close result decides whether the drop-in is used
tarvo-boot/logs.cpp ## ::open(path.c_str(), O_RDONLY | O_CLOEXEC) ## the log tail'"'"'s window, closed on every path
tarvo-boot/logs.cpp ## ::close(fd) ## the log tail'"'"'s window
tarvo-boot/main.cpp ## ::open(layout.bootLogFile.c_str() ## the agent'"'"'s log file, held for the process'"'"'s life
tarvo-guard/core/config.cpp ## ::open(cfg.log_file_path.c_str() ## the daemon'"'"'s log file, held for the process'"'"'s life
tarvo-guard/core/election.cpp ## ::open(path.c_str(), O_RDWR | O_CREAT ## the master lock, owned by FileMasterLock
tarvo-guard/core/election.cpp ## ::close(fd_) ## FileMasterLock releases the lock
tarvo-guard/provisioning/provisioning.cpp ## return ::open(path.c_str(), flags | O_CREAT | O_EXCL ## claimFile, whose callers put it in an Fd at once
tarvo-io/storage.cpp ## ::open(dst.c_str(), O_RDWR | O_CREAT | O_EXCL ## the copy'"'"'s target, closed with its result checked
tarvo-io/storage.cpp ## ::close(out) ## the copy'"'"'s target
tarvo-io/storage.cpp ## ::open(path.c_str(), O_RDONLY | O_CLOEXEC) ## opened only to fsync
tarvo-io/storage.cpp ## ::close(fd) != 0 ## the fsync'"'"'s descriptor, its close result checked
tarvo-vncproxy/relay.cpp ## ::close(fd) ## a socket Asio could not adopt
tarvo-vncproxy/static_files.cpp ## ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK) ## handed to FileBody, which owns it
tarvo-vncproxy/static_files.cpp ## ::close(fd) ## a file fstat refused, before FileBody takes it
tarvonet/interfaces.cpp ## ::close(sock) ## the ioctl socket
'

ALLOWED_PROCESSES='
'

ALLOWED_REGEX='
'

ALLOWED_NLOHMANN='
'

ALLOWED_METHOD_CHECKS='
common/http/client.cpp ## req.method != "POST" ## the client'"'"'s own outgoing request
common/http/client.cpp ## req.method == "HEAD" ## the client'"'"'s own outgoing request
common/http/client.cpp ## req.method != "GET" ## the client'"'"'s own outgoing request
common/http/session.cpp ## hdr.method() != bhttp::verb::options ## the frame: a preflight'"'"'s body is never vouched for
common/http/session.cpp ## raw.method() == bhttp::verb::head ## the frame: an answer to HEAD carries no body
common/http/wrappers.cpp ## req.method == "OPTIONS" ## the CORS wrapper answers the preflight
common/http/wrappers.cpp ## head.method == "OPTIONS" ## the CORS preflight passes the head check
tarvo-vncproxy/console.cpp ## req.method != "GET" ## one step of the WebSocket handshake, in the handshake'"'"'s order
tarvo-vncproxy/static_files.cpp ## req.method == "GET" || req.method == "HEAD" ## a conditional request applies to reads only
'

# shellcheck source=lib/source-rules.sh
. "$(dirname "$0")/lib/source-rules.sh"
production_sources

check "raw descriptor (put it in an Fd)" "$ALLOWED_DESCRIPTORS" \
  '(^|[^[:alnum:]_>])::(open|openat|creat|close)\(|\bfopen\(' 'common/fd\.hpp|common/fileutil\.(cpp|hpp)' \
  'Fd\(::open|Fd [a-z]+\(::open'
check "process outside the runner" "$ALLOWED_PROCESSES" \
  '(^|[^.>_[:alnum:]])(fork|vfork|popen|system)\(' 'common/process\.cpp'
check "std::regex" "$ALLOWED_REGEX" 'std::regex|#include <regex>' ''
check "nlohmann outside the JSON module" "$ALLOWED_NLOHMANN" 'nlohmann' 'common/json\.(cpp|hpp)'
check "method check outside the router (list it in the route table)" "$ALLOWED_METHOD_CHECKS" \
  '\.method *(==|!=)|method\(\) *(==|!=)|(==|!=) *[a-z]+\.method\b' 'common/http/router\.(cpp|hpp)'

if [ "$failures" -gt 0 ]; then
  echo "hygiene rule: $failures line(s) break the toolkit rules; see scripts/check-hygiene.sh"
  exit 1
fi
echo "hygiene rule: ${#FILES[@]} sources checked, no breach"

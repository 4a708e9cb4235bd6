#!/usr/bin/env bash
# The file-access rule of the code base, checked by grep (ctest runs it as file_access_rule):
#
#   1. A file that other hosts or users can write (anything on /VMSTORE, the boot agent's
#      cache) is read only through readSharedFile (or readRegularFile, which also refuses
#      a link): a FIFO, a device or a huge file there must never block or flood a reader.
#   2. A secret (key, token) is written only through writeSecretFile, which takes away
#      others' bits and gives the file to root.
#   3. A file is published by rename only through publishFile (or writeFileAtomic), which
#      flushes the file and then its directory, or renameIntoPlace for a file another
#      program wrote.
#
# Every raw read, secret-looking write or rename elsewhere must be named below with the
# reason it is safe: "file ## text of the call ## reason". A new one fails until it moves to the
# entry points or is named here.
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"

ALLOWED_READS='
common/http/tls.cpp ## readFile(certFile ## host TLS files under /etc, written by root only
common/http/tls.cpp ## readFile(keyFile ## host TLS files under /etc, written by root only
common/http/tls.cpp ## readFile(path) ## CA bundle under /etc, written by root only
common/service_config.cpp ## readFile(path) ## service configuration under /etc/tarvo
common/service_config.hpp ## readFile(path) ## service configuration under /etc/tarvo
tarvo-boot/accounts.cpp ## ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW ## directory walk of a home by descriptors, no link followed
tarvo-boot/accounts.cpp ## ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY ## directory listing by descriptor
tarvo-boot/accounts.cpp ## ::openat(dirfd, e->d_name, O_PATH | O_NOFOLLOW ## O_PATH: opens nothing
tarvo-boot/accounts.cpp ## ::openat(entry.fd, ".", O_RDONLY | O_DIRECTORY ## directory by descriptor
tarvo-boot/accounts.cpp ## ::open(base.c_str(), O_RDONLY | O_DIRECTORY ## the homes directory itself
tarvo-boot/accounts.cpp ## ::openat(dir.fd, "authorized_keys" ## O_NOFOLLOW, O_NONBLOCK, fstat and a bound before reading
tarvo-boot/logs.cpp ## readFile(layout.guardConfig() ## guard configuration under /etc/tarvo
tarvo-boot/logs.cpp ## ::open(path.c_str(), O_RDONLY | O_CLOEXEC) ## the guard log named by root'"'"'s configuration, read from a bounded window
tarvo-boot/state.cpp ## readFile(layout.iptablesRules() ## rules file under /etc/tarvo
tarvo-guard/core/api_security.cpp ## readToken(tokenFile ## token under /etc/tarvo
tarvo-guard/core/peer_client.cpp ## readToken(tokenFile ## token under /etc/tarvo
tarvo-guard/core/config.cpp ## readFile(path) ## guard configuration under /etc/tarvo
tarvo-guard/core/config.cpp ## readFile("/proc/net/route") ## /proc
tarvo-guard/core/election.cpp ## ::open(path.c_str(), O_RDWR | O_CREAT ## the master lock: locked, never read; O_RDWR never blocks on a FIFO
tarvo-guard/worker/host_sampler.cpp ## readFile(layout.procStat ## /proc
tarvo-guard/worker/host_sampler.cpp ## readFile(layout.procMeminfo ## /proc
tarvo-guard/worker/host_sampler.cpp ## readFile(layout.cpuSysfs ## /sys
tarvo-io/main.cpp ## readFile(layout.guardConfig() ## guard configuration under /etc/tarvo
tarvo-io/storage.cpp ## ::open(src.c_str(), O_RDONLY ## a disk image the operator names, streamed in chunks, never held whole
tarvo-io/storage.cpp ## ::open(path.c_str(), O_RDONLY | O_CLOEXEC) ## opened only to fsync, nothing read
tarvo-vncproxy/static_files.cpp ## ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK) ## O_NONBLOCK, fstat: regular files only, streamed by the size fstat gave
tarvocmd/tool.cpp ## readToken(env.layout.bootToken() ## token under /etc/tarvo
tarvo/status.cpp ## readToken(env.layout.apiToken() ## token under /etc/tarvo
tarvo/status.cpp ## readFile(env.layout.guardConfig() ## guard configuration under /etc/tarvo
tarvo-guard/journal/journal.cpp ## ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK ## the journal'"'"'s tail: O_NOFOLLOW, O_NONBLOCK, fstat for a regular file and a bound before reading
tarvocmd/tool.cpp ## ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW ## a user'"'"'s key directory walked by descriptors, no link followed
tarvocmd/tool.cpp ## ::openat(dirfd, name, flags | O_NOFOLLOW | O_NONBLOCK ## a user'"'"'s own key files: O_NOFOLLOW, O_NONBLOCK, fstat and a bound before reading
tarvocmd/tool.cpp ## ::open(base.c_str(), O_RDONLY | O_DIRECTORY ## the homes directory itself
tarvocmd/tool.cpp ## readFile(env.shadowFile ## /etc/shadow
tarvonet/firewall.cpp ## readFile(path) ## rules file under /etc/tarvo
tarvonet/interfaces.cpp ## readFile(sysClassNet ## /sys
'

ALLOWED_SECRET_LOOKING_WRITES='
tarvo-boot/accounts.cpp ## "authorized_keys" ## a user'"'"'s own file, appended by descriptor and given to that user
tarvo-guard/provisioning/provisioning.cpp ## O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600 ## the pool write test, deleted at once
'

ALLOWED_RENAMES='
tarvo-guard/core/state_store.cpp ## ::rename(path.c_str(), aside.c_str()) ## moves a damaged state file aside; nothing is published
tarvo-boot/accounts.cpp ## ::rename(tmp.c_str(), target.c_str()) ## sudoers drop-in checked by visudo before it is renamed in
tarvo-guard/journal/journal.cpp ## ::rename(from.c_str(), to.c_str()) ## rotates the journal, an appended file that is never published whole
'

# shellcheck source=lib/source-rules.sh
. "$(dirname "$0")/lib/source-rules.sh"
production_sources 'common/fileutil.[ch]pp'

# Reads: the unbounded readers and raw opens (creating a new file with O_EXCL, or
# opening for writing only, reads nothing that is there).
check "raw read (use readSharedFile)" "$ALLOWED_READS" \
  '\breadFile\(|\breadToken\(|ifstream|\bfopen\(|::open\(|::openat\(' '' \
  'O_WRONLY|O_APPEND|O_EXCL|Writer::open|FileMasterLock::open'
# Secrets: a private mode, or a key or token named in a write.
check "secret written outside writeSecretFile" "$ALLOWED_SECRET_LOOKING_WRITES" \
  '(\bwriteFile|writeFileAtomic|publishFile|O_CREAT).*(\b0[0-7]?[0-7]00\b|[Kk]ey|[Tt]oken)|\b0[46]00\b.*O_CREAT'
# Renames.
check "rename outside publishFile" "$ALLOWED_RENAMES" '(::|std::)rename(at2?)?\('

if [ "$failures" -gt 0 ]; then
  echo "file access rule: $failures line(s) bypass the entry points in common/fileutil.hpp; see scripts/check-file-access.sh"
  exit 1
fi
echo "file access rule: ${#FILES[@]} sources checked, no bypass"

#include "tarvo-vncproxy/tickets.hpp"

#include <openssl/rand.h>

namespace tarvo::vncproxy {

bool systemRandomBytes(unsigned char* out, size_t n) { return RAND_bytes(out, static_cast<int>(n)) == 1; }

std::optional<std::string> TicketStore::generate(const std::string& vmName) {
  unsigned char bytes[24];
  if (!random_(bytes, sizeof bytes)) return std::nullopt;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string ticket;
  ticket.reserve(2 * sizeof bytes);
  for (unsigned char b : bytes) {
    ticket.push_back(kHex[b >> 4]);
    ticket.push_back(kHex[b & 15]);
  }
  std::lock_guard lock(mu_);
  tickets_[ticket] = Entry{vmName, clock_.unixNow() + lifetime_};
  return ticket;
}

bool TicketStore::touch(const std::string& ticket, const std::string& vmName) {
  std::lock_guard lock(mu_);
  auto it = tickets_.find(ticket);
  if (it == tickets_.end()) return false;
  int64_t now = clock_.unixNow();
  if (now > it->second.expiry || it->second.vmName != vmName) return false;
  it->second.expiry = now + lifetime_;
  return true;
}

void TicketStore::sweep() {
  std::lock_guard lock(mu_);
  int64_t now = clock_.unixNow();
  std::erase_if(tickets_, [now](const auto& kv) { return kv.second.expiry < now; });
}

void TicketStore::cleanupLoop() {
  for (;;) {
    clock_.sleepSeconds(60);
    sweep();
  }
}

size_t TicketStore::size() {
  std::lock_guard lock(mu_);
  return tickets_.size();
}

}  // namespace tarvo::vncproxy

// The state file as every program reads it: whatever parses must survive a write and a
// second read unchanged, or a master would alter the cluster state just by saving it.
#include <string_view>

#include "common/json.hpp"
#include "common/records.hpp"
#include "fuzz/check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  tarvo::ClusterState state;
  if (!tarvo::json::fromJson(text, state).syntaxOk) return 0;
  for (bool indent : {false, true}) {
    std::string written = tarvo::json::toJson(state, indent);
    tarvo::ClusterState again;
    FUZZ_CHECK(tarvo::json::fromJson(written, again).ok());
    FUZZ_CHECK(again == state);
  }
  return 0;
}

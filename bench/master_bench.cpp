// Heartbeat intake and one scheduler pass at 64 hosts and 2,000 VMs, beside a plain
// write and rename of the same state bytes.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "common/fd.hpp"
#include "common/fileutil.hpp"
#include "common/json.hpp"
#include "tarvo-guard/core/context.hpp"
#include "tarvo-guard/master/heartbeat.hpp"
#include "tarvo-guard/master/scheduler.hpp"

namespace {

using namespace tarvo;
using namespace tarvo::guard;

constexpr int kHosts = 64;
constexpr int kVms = 2000;
constexpr int64_t kNow = 1'700'000'000;

std::string hostName(int i) { return fmt::format("host{:02}", i); }
std::string uuidOf(int i) { return fmt::format("{:08x}-0000-4000-8000-{:012x}", i, i); }

ClusterState bigState(int vms = kVms) {
  ClusterState st;
  st.master_node = hostName(0);
  for (int h = 0; h < kHosts; ++h) {
    NodeRecord n;
    n.host_ip = fmt::format("10.0.{}.{}", h / 200, h % 200 + 1);
    n.last_heartbeat = kNow;
    n.power_state = "boost";
    n.resources = {12.5, 65536, 16384 + h * 512};
    st.nodes[hostName(h)] = n;
  }
  for (int v = 0; v < vms; ++v) {
    VMRecord r;
    r.name = fmt::format("vm-{:04}", v);
    r.state = kStateRunning;
    r.host_id = hostName(v % kHosts);
    r.boot_priority = v % 5;
    if (v % 10 == 0) r.anti_affinity_with = {uuidOf((v + 1) % vms)};
    if (v % 15 == 0) r.affinity_with = {uuidOf((v + 64) % vms)};
    st.vms[uuidOf(v)] = r;
  }
  return st;
}

HeartbeatPayload beatOf(const ClusterState& st, int h) {
  HeartbeatPayload p;
  p.host_id = hostName(h);
  p.host_ip = st.nodes.at(p.host_id).host_ip;
  p.timestamp = kNow;
  p.power_state = "boost";
  p.resources = st.nodes.at(p.host_id).resources;
  for (const auto& [uuid, vm] : st.vms)
    if (vm.host_id == p.host_id) p.vms.push_back({uuid, vm.name, vm.state, false});
  return p;
}

struct TempStore {
  TempStore() {
    char tmpl[] = "/tmp/tarvo-bench-XXXXXX";
    root = mkdtemp(tmpl);
    layout.vmstore = root + "/VMSTORE";
    ignoreResult(makeDirs(layout.vmsXmlDir()), "the first write reports a missing directory");
  }
  ~TempStore() { std::filesystem::remove_all(root); }
  std::string root;
  Layout layout;
};

// Merge one host's heartbeat (its ~31 VMs) and write the whole state, under the lock.
void BM_HeartbeatIntake(benchmark::State& state) {
  TempStore tmp;
  GuardContext ctx(tmp.layout);
  ctx.store.holdTerm(1);  // this process is master
  ctx.store.adoptTerm(1);
  ctx.store.state = bigState();
  std::vector<HeartbeatPayload> beats;
  for (int h = 0; h < kHosts; ++h) beats.push_back(beatOf(ctx.store.state, h));
  LogSink quiet = [](const std::string&) {};
  size_t i = 0;
  for (auto _ : state) {
    // A fresh timestamp, as every real heartbeat has: its host record is encoded anew.
    HeartbeatPayload& beat = beats[i % beats.size()];
    beat.timestamp = kNow + static_cast<int64_t>(++i);
    std::lock_guard lock(ctx.store.mu);
    saveHeartbeatMemory(ctx.store.state, beat, beat.timestamp, quiet);
    if (!ctx.store.flushStateToDisk()) state.SkipWithError("write failed");
  }
  state.counters["state_bytes"] = static_cast<double>(json::toJson(ctx.store.state, true).size());
}
BENCHMARK(BM_HeartbeatIntake)->Unit(benchmark::kMicrosecond);

// The same bytes, already serialised: write the temporary file and rename it.
void BM_RawWriteRename(benchmark::State& state) {
  TempStore tmp;
  const std::string bytes = json::toJson(bigState(), true);
  const std::string dst = tmp.layout.stateFile(), tmpFile = tmp.layout.stateTmpFile();
  for (auto _ : state) {
    if (!writeFile(tmpFile, bytes, 0666) || std::rename(tmpFile.c_str(), dst.c_str()) != 0)
      state.SkipWithError("write failed");
  }
  state.counters["state_bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_RawWriteRename)->Unit(benchmark::kMicrosecond);

// The same, flushed to disk before the rename and the directory after it, as the state
// file is.
void BM_RawWriteFsyncRename(benchmark::State& state) {
  TempStore tmp;
  const std::string bytes = json::toJson(bigState(), true);
  const std::string dst = tmp.layout.stateFile(), tmpFile = tmp.layout.stateTmpFile();
  for (auto _ : state) {
    if (!writeFile(tmpFile, bytes, 0666, /*durable=*/true) ||
        std::rename(tmpFile.c_str(), dst.c_str()) != 0)
      state.SkipWithError("write failed");
    Fd dir(::open(tmp.layout.vmstore.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid() || ::fsync(dir.fd) != 0) state.SkipWithError("directory flush failed");
  }
  state.counters["state_bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_RawWriteFsyncRename)->Unit(benchmark::kMicrosecond);

class QuietEnv : public SchedulerEnv {
 public:
  int64_t now() override { return kNow; }
  bool xmlMissing(const std::string&) override { return false; }
  void wakeUpAndWait(const std::string&) override {}
  void wakeUpDetached(const std::string&) override {}
  void ecoDetached(const std::string&) override {}
  void log(const std::string&) override {}
};

// A pass that changes nothing: every host alive, loads even, no pending work.
void BM_SchedulerPassSteady(benchmark::State& state) {
  ClusterState st = bigState();
  GuardConfig cfg;
  applyConfigDefaults(cfg);
  QuietEnv env;
  SchedulerMemory mem;
  for (auto _ : state) benchmark::DoNotOptimize(schedulerPass(st, cfg, kNow, mem, env));
}
BENCHMARK(BM_SchedulerPassSteady)->Unit(benchmark::kMicrosecond);

// A pass that fails over every running VM of one dead host (~31 target choices, each
// over all hosts and VMs), then balances one VM. The state copy is not timed.
void BM_SchedulerPassFailover(benchmark::State& state) {
  ClusterState base = bigState();
  base.nodes[hostName(5)].last_heartbeat = kNow - 3600;
  GuardConfig cfg;
  applyConfigDefaults(cfg);
  QuietEnv env;
  for (auto _ : state) {
    state.PauseTiming();
    ClusterState st = base;
    SchedulerMemory mem;
    state.ResumeTiming();
    benchmark::DoNotOptimize(schedulerPass(st, cfg, kNow, mem, env));
  }
}
BENCHMARK(BM_SchedulerPassFailover)->Unit(benchmark::kMicrosecond);

// Heap in use, blocks of their own (mmap) included: which large blocks get one depends on
// malloc's history in the process, and they would otherwise count or not by chance.
size_t heapInUse() {
  const struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

// Heap the master holds for a state of `vms` VMs once every host has reported and the
// state has been written: the records plus whatever intake keeps between heartbeats.
size_t heldHeap(const TempStore& tmp, int vms) {
  malloc_trim(0);
  const size_t before = heapInUse();
  auto ctx = std::make_unique<GuardContext>(tmp.layout);
  ctx->store.holdTerm(1);
  ctx->store.adoptTerm(1);
  ctx->store.state = bigState(vms);
  LogSink quiet = [](const std::string&) {};
  for (int h = 0; h < kHosts; ++h) {
    HeartbeatPayload beat = beatOf(ctx->store.state, h);
    std::lock_guard lock(ctx->store.mu);
    saveHeartbeatMemory(ctx->store.state, beat, kNow + 1, quiet);
    if (!ctx->store.flushStateToDisk()) return 0;
  }
  const size_t after = heapInUse();
  return after > before ? after - before : 0;
}

// The master's memory growth per 1,000 VMs in the state (heap bytes in use, 1,000 VMs
// against 3,000, same 64 hosts).
void BM_StateHeapPer1000Vms(benchmark::State& state) {
  TempStore tmp;
  size_t small = 0, large = 0;
  for (auto _ : state) {
    small = heldHeap(tmp, 1000);
    large = heldHeap(tmp, 3000);
  }
  state.counters["bytes_per_1000_vms"] = static_cast<double>(large - small) / 2.0;
}
BENCHMARK(BM_StateHeapPer1000Vms)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

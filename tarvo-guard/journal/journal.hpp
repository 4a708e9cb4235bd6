#pragma once
// The decision journal: one JSON line per decision of the master and per order's outcome,
// kept on the shared storage beside the state file so that it outlives a change of master.
//
// Decisions are made under the state lock; recording one only queues it. One thread
// writes the queue out. A full queue drops (and counts) instead of waiting, and a disk
// that refuses the journal is logged and counted, never reported to the decision.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "common/layout.hpp"
#include "common/result.hpp"

namespace tarvo::guard {

struct JournalRecord {
  uint64_t seq = 0;  // given by the writer: the reader's cursor, rising across rotations
  int64_t time = 0;  // unix seconds
  std::string kind;
  std::string vm;       // the VM's name, when the decision is about one
  std::string vm_uuid;
  std::vector<std::string> hosts;
  std::string reason;
  json::Value inputs;  // what the decision weighed

  // For reading. Written with writeRecord: the JSON module's writer would take the
  // inputs for an array.
  static void fields(auto& s, auto& v) {
    v("seq", s.seq);
    v("time", s.time);
    v("kind", s.kind);
    v("vm", s.vm);
    v("vm_uuid", s.vm_uuid);
    v("hosts", s.hosts);
    v("reason", s.reason);
    v("inputs", s.inputs);
  }
};

// The record as one JSON object, keys in the order of fields().
void writeRecord(json::Writer& w, const JournalRecord& r);
std::string recordText(const JournalRecord& r);

// Where decisions are recorded. record() never blocks on I/O and never fails.
class JournalSink {
 public:
  virtual ~JournalSink() = default;
  virtual void record(JournalRecord r) = 0;
};

// A sink that forgets: the default where no journal was set up.
JournalSink& nullJournal();

// The file operations of the writer and the reader, apart so tests can fail the disk.
class JournalFiles {
 public:
  virtual ~JournalFiles() = default;
  virtual Result<void> append(const std::string& path, std::string_view data) = 0;
  virtual int64_t size(const std::string& path) = 0;  // -1 when absent or unreadable
  virtual Result<void> rename(const std::string& from, const std::string& to) = 0;
  // The last maxBytes bytes of the file (all of it when smaller); nullopt when absent.
  virtual std::optional<std::string> tail(const std::string& path, size_t maxBytes) = 0;
  // Writes the whole file anew through a temporary one renamed into place.
  virtual Result<void> replace(const std::string& path, const std::string& data) = 0;
};
JournalFiles& realJournalFiles();

// The journal beside the state file, and the older half it rotates into.
std::string journalFile(const Layout& layout);
inline std::string rotatedJournalFile(const std::string& path) { return path + ".1"; }
// The running totals beside it: they outlive the rotation and a change of master.
inline std::string journalTotalsFile(const std::string& path) { return path + ".totals"; }

// Durations in seconds, counted per upper bound as Prometheus histograms are.
struct DurationHistogram {
  static constexpr double kBounds[] = {5, 10, 30, 60, 120, 300, 600, 1800};
  std::vector<uint64_t> buckets;  // one per bound, not cumulative; beyond the last in count only
  double sum = 0;
  uint64_t count = 0;

  void observe(double seconds);
  static void fields(auto& s, auto& v) {
    v("buckets", s.buckets);
    v("sum", s.sum);
    v("count", s.count);
  }
};

// What the cluster's journal has recorded since it began, by kind, and the durations of
// completed failovers and migrations (from the "duration_seconds" input of their records).
struct JournalTotals {
  uint64_t seq = 0;  // the last record's
  std::map<std::string, uint64_t> kinds;
  DurationHistogram failover_seconds;
  DurationHistogram migration_seconds;

  // Counts r in (its seq must already be set).
  void add(const JournalRecord& r);
  static void fields(auto& s, auto& v) {
    v("seq", s.seq);
    v("kinds", s.kinds);
    v("failover_seconds", s.failover_seconds);
    v("migration_seconds", s.migration_seconds);
  }
};

// The totals file as written last; nullopt when absent or unreadable.
std::optional<JournalTotals> readJournalTotals(JournalFiles& files, const std::string& path);

inline constexpr int64_t kDefaultJournalMaxBytes = 4 * 1024 * 1024;

struct JournalOptions {
  std::string path;
  // Both files together stay within this: the current one rotates at half of it.
  int64_t maxBytes = kDefaultJournalMaxBytes;
  size_t queueLimit = 4096;
};

class Journal : public JournalSink {
 public:
  explicit Journal(JournalOptions opt, JournalFiles& files = realJournalFiles());
  ~Journal() override;  // writes what is queued, then stops the thread
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Queues r, or drops it when the queue is full.
  void record(JournalRecord r) override;
  // Starts the thread that writes the queue out. Without it, drain() does (tests).
  void start();
  // Writes every queued record on the calling thread; returns how many were taken.
  size_t drain();

  uint64_t dropped() const { return dropped_.load(); }
  uint64_t written() const { return written_.load(); }
  uint64_t writeFailures() const { return failures_.load(); }
  const JournalOptions& options() const { return opt_; }

 private:
  bool write(JournalRecord& r);
  void run();

  JournalOptions opt_;
  JournalFiles& files_;
  std::mutex mu_;  // the queue and stop_
  std::condition_variable cv_;
  std::deque<JournalRecord> queue_;
  bool stop_ = false;
  std::mutex writeMu_;  // one writer at a time: the thread, or drain() from a test
  std::string lastError_;  // under writeMu_: the failure already logged
  std::atomic<uint64_t> dropped_{0}, written_{0}, failures_{0};
  std::thread thread_;
};

// The highest seq in the journal's files, 0 for none.
uint64_t lastJournalSeq(JournalFiles& files, const std::string& path);

struct JournalPage {
  std::vector<JournalRecord> records;  // oldest first
  uint64_t nextCursor = 0;             // the seq of the last record given, else the cursor
};

// The records after cursor (the first `limit` of them), or without a cursor the newest
// `limit`; across the rotated file and the current one. Lines that do not parse are
// skipped (a torn last line after a crash).
JournalPage readJournal(JournalFiles& files, const std::string& path, std::optional<uint64_t> cursor,
                        size_t limit);

}  // namespace tarvo::guard

#include "tarvo-guard/journal/journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "common/fd.hpp"
#include "common/fileutil.hpp"
#include "common/json.hpp"
#include "common/log.hpp"

namespace tarvo::guard {

namespace {

class NullJournal : public JournalSink {
 public:
  void record(JournalRecord) override {}
};

class RealJournalFiles : public JournalFiles {
 public:
  Result<void> append(const std::string& path, std::string_view data) override {
    Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd.valid()) return Error{"open " + path + ": " + errnoText(errno)};
    if (auto written = writeAll(fd.fd, data); !written) return Error{"write " + path + ": " + written.error()};
    if (fd.close() != 0) return Error{"close " + path + ": " + errnoText(errno)};
    return {};
  }
  int64_t size(const std::string& path) override {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return -1;
    return st.st_size;
  }
  Result<void> rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0)
      return Error{"rename " + from + " " + to + ": " + errnoText(errno)};
    return {};
  }
  std::optional<std::string> tail(const std::string& path, size_t maxBytes) override {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd.valid()) return std::nullopt;
    struct stat st;
    // Anything but a plain file here was planted: a FIFO would hold the reader up.
    if (::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    if (static_cast<uint64_t>(st.st_size) > maxBytes &&
        ::lseek(fd.fd, st.st_size - static_cast<off_t>(maxBytes), SEEK_SET) < 0)
      return std::nullopt;
    auto text = readFd(fd.fd, maxBytes, path);
    if (!text) return std::nullopt;
    return std::move(*text);
  }
  Result<void> replace(const std::string& path, const std::string& data) override {
    return writeFileAtomic(path, data);
  }
};

// Enough to hold the last record whole: records are a few hundred bytes to a few KB.
constexpr size_t kSeqTailBytes = 256 * 1024;

std::optional<uint64_t> lastSeqIn(const std::string& text) {
  size_t end = text.size();
  while (end > 0) {
    size_t start = text.rfind('\n', end - 1);
    start = start == std::string::npos ? 0 : start + 1;
    if (start < end) {
      JournalRecord r;
      if (json::fromJson(std::string_view(text).substr(start, end - start), r).ok() && r.seq > 0) return r.seq;
    }
    if (start == 0) break;
    end = start - 1;
  }
  return std::nullopt;
}

void parseLines(const std::string& text, std::vector<JournalRecord>& out) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) break;  // a line still being written, or torn
    JournalRecord r;
    if (nl > pos && json::fromJson(std::string_view(text).substr(pos, nl - pos), r).ok() && r.seq > 0)
      out.push_back(std::move(r));
    pos = nl + 1;
  }
}

}  // namespace

void writeRecord(json::Writer& w, const JournalRecord& r) {
  w.beginObject();
  w.key("seq");
  w.integer(static_cast<int64_t>(r.seq));
  w.key("time");
  w.integer(r.time);
  w.key("kind");
  w.string(r.kind);
  w.key("vm");
  w.string(r.vm);
  w.key("vm_uuid");
  w.string(r.vm_uuid);
  w.key("hosts");
  json::write(w, r.hosts);
  w.key("reason");
  w.string(r.reason);
  w.key("inputs");
  // Replacement characters for bad UTF-8 instead of an exception out of a decision's record.
  w.raw(r.inputs.is_null() ? "{}" : r.inputs.dump(-1, ' ', false, json::Value::error_handler_t::replace));
  w.endObject();
}

std::string recordText(const JournalRecord& r) {
  json::Writer w;
  writeRecord(w, r);
  return w.take();
}

JournalSink& nullJournal() {
  static NullJournal sink;
  return sink;
}

JournalFiles& realJournalFiles() {
  static RealJournalFiles files;
  return files;
}

std::string journalFile(const Layout& layout) { return layout.vmstore + "/tarvo-journal.jsonl"; }

void DurationHistogram::observe(double seconds) {
  constexpr size_t n = std::size(kBounds);
  buckets.resize(n);
  for (size_t i = 0; i < n; ++i)
    if (seconds <= kBounds[i]) {
      buckets[i]++;
      break;
    }
  sum += seconds;
  count++;
}

void JournalTotals::add(const JournalRecord& r) {
  seq = std::max(seq, r.seq);
  kinds[r.kind]++;
  DurationHistogram* h = r.kind == "failover_done"   ? &failover_seconds
                         : r.kind == "migration_done" ? &migration_seconds
                                                       : nullptr;
  if (!h || !r.inputs.is_object()) return;
  auto d = r.inputs.find("duration_seconds");
  if (d != r.inputs.end() && d->is_number() && d->get<double>() >= 0) h->observe(d->get<double>());
}

std::optional<JournalTotals> readJournalTotals(JournalFiles& files, const std::string& path) {
  auto text = files.tail(journalTotalsFile(path), 1024 * 1024);
  if (!text) return std::nullopt;
  JournalTotals t;
  if (!json::fromJson(*text, t).ok()) return std::nullopt;
  t.failover_seconds.buckets.resize(std::size(DurationHistogram::kBounds));
  t.migration_seconds.buckets.resize(std::size(DurationHistogram::kBounds));
  return t;
}

uint64_t lastJournalSeq(JournalFiles& files, const std::string& path) {
  for (const std::string& p : {path, rotatedJournalFile(path)}) {
    auto text = files.tail(p, kSeqTailBytes);
    if (!text) continue;
    if (auto seq = lastSeqIn(*text)) return *seq;
  }
  return 0;
}

Journal::Journal(JournalOptions opt, JournalFiles& files) : opt_(std::move(opt)), files_(files) {
  if (opt_.maxBytes < 2) opt_.maxBytes = kDefaultJournalMaxBytes;
  if (opt_.queueLimit == 0) opt_.queueLimit = 1;
}

Journal::~Journal() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Journal::record(JournalRecord r) {
  {
    std::lock_guard lock(mu_);
    if (queue_.size() >= opt_.queueLimit) {
      dropped_++;
      return;
    }
    queue_.push_back(std::move(r));
  }
  cv_.notify_one();
}

void Journal::start() {
  if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
}

void Journal::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
    if (queue_.empty() && stop_) return;
    lock.unlock();
    drain();
    lock.lock();
  }
}

size_t Journal::drain() {
  std::deque<JournalRecord> batch;
  {
    std::lock_guard lock(mu_);
    batch.swap(queue_);
  }
  if (batch.empty()) return 0;
  std::lock_guard lock(writeMu_);
  // Read again for every batch: another host may have been master in between.
  JournalTotals totals = readJournalTotals(files_, opt_.path).value_or(JournalTotals{});
  // A totals file lost or behind the journal: the seq goes on from the journal's.
  totals.seq = std::max(totals.seq, lastJournalSeq(files_, opt_.path));
  for (auto& r : batch) {
    r.seq = totals.seq + 1;
    if (write(r)) totals.add(r);
  }
  if (auto saved = files_.replace(journalTotalsFile(opt_.path), json::toJson(totals)); !saved)
    failures_++;
  return batch.size();
}

bool Journal::write(JournalRecord& r) {
  const int64_t half = opt_.maxBytes / 2;
  std::string line = recordText(r) + "\n";
  if (static_cast<int64_t>(line.size()) > half) {
    // One record may not take the whole bound; its inputs go, the decision stays.
    r.inputs = json::Value{{"truncated", true}};
    line = recordText(r) + "\n";
  }
  std::string err;
  int64_t size = files_.size(opt_.path);
  if (size > 0 && size + static_cast<int64_t>(line.size()) > half) {
    if (auto moved = files_.rename(opt_.path, rotatedJournalFile(opt_.path)); !moved) err = moved.error();
  }
  if (err.empty()) {
    if (auto done = files_.append(opt_.path, line); !done) err = done.error();
  }
  if (err.empty()) {
    written_++;
    if (!lastError_.empty()) logLine("[JOURNAL] Decision journal written again after failed writes");
  } else {
    failures_++;
    if (err != lastError_) logf("[JOURNAL-WARNING] Unable to write the decision journal: {}", err);
  }
  lastError_ = err;
  return err.empty();
}

JournalPage readJournal(JournalFiles& files, const std::string& path, std::optional<uint64_t> cursor,
                        size_t limit) {
  std::vector<JournalRecord> all;
  // Each file is bounded by the writer; a file grown past that by hand is read from its end.
  constexpr size_t kReadBytes = 64 * 1024 * 1024;
  for (const std::string& p : {rotatedJournalFile(path), path})
    if (auto text = files.tail(p, kReadBytes)) parseLines(*text, all);

  JournalPage page;
  page.nextCursor = cursor.value_or(0);
  size_t first = 0, last = all.size();
  if (cursor) {
    while (first < all.size() && all[first].seq <= *cursor) ++first;
    last = std::min(all.size(), first + limit);
  } else {
    first = all.size() > limit ? all.size() - limit : 0;
  }
  for (size_t i = first; i < last; ++i) page.records.push_back(std::move(all[i]));
  if (!page.records.empty()) page.nextCursor = page.records.back().seq;
  return page;
}

}  // namespace tarvo::guard

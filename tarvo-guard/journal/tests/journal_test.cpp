#include "tarvo-guard/journal/journal.hpp"

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "common/testing/temp_dir.hpp"
#include "tarvo-guard/journal/tests/fake_files.hpp"

namespace tarvo::guard {
namespace {

using journaltest::MemFiles;

const std::string kPath = "/vmstore/tarvo-journal.jsonl";

JournalRecord rec(const std::string& kind, int64_t time = 100, nlohmann::json inputs = nlohmann::json::object()) {
  JournalRecord r;
  r.time = time;
  r.kind = kind;
  r.vm = "web";
  r.vm_uuid = "u1";
  r.hosts = {"a", "b"};
  r.reason = "owner dead";
  r.inputs = std::move(inputs);
  return r;
}

std::vector<uint64_t> seqs(const JournalPage& p) {
  std::vector<uint64_t> out;
  for (const auto& r : p.records) out.push_back(r.seq);
  return out;
}

TEST(Journal, WritesOneJsonLinePerRecordWithRisingSeq) {
  MemFiles files;
  Journal j({.path = kPath}, files);
  j.record(rec("failover", 100, {{"candidates", nlohmann::json::array({{{"host", "b"}, {"verdict", "chosen"}}})}}));
  j.record(rec("host_dead", 101));
  EXPECT_EQ(j.drain(), 2u);
  EXPECT_EQ(files.files[kPath],
            R"({"seq":1,"time":100,"kind":"failover","vm":"web","vm_uuid":"u1","hosts":["a","b"],)"
            R"("reason":"owner dead","inputs":{"candidates":[{"host":"b","verdict":"chosen"}]}})"
            "\n"
            R"({"seq":2,"time":101,"kind":"host_dead","vm":"web","vm_uuid":"u1","hosts":["a","b"],)"
            R"("reason":"owner dead","inputs":{}})"
            "\n");
  auto page = readJournal(files, kPath, std::nullopt, 10);
  ASSERT_EQ(page.records.size(), 2u);
  EXPECT_EQ(page.records[0].inputs["candidates"][0]["host"], "b");
  EXPECT_EQ(page.nextCursor, 2u);
  EXPECT_EQ(j.written(), 2u);
}

// A new master's writer goes on from the seq the last one wrote, with its totals.
TEST(Journal, SeqAndTotalsGoOnAcrossWriters) {
  MemFiles files;
  {
    Journal first({.path = kPath}, files);
    first.record(rec("failover"));
    first.record(rec("failover_done", 100, {{"duration_seconds", 42}}));
    first.drain();
  }
  Journal second({.path = kPath}, files);
  second.record(rec("failover"));
  second.drain();
  auto page = readJournal(files, kPath, std::nullopt, 10);
  EXPECT_EQ(seqs(page), (std::vector<uint64_t>{1, 2, 3}));
  auto totals = readJournalTotals(files, kPath);
  ASSERT_TRUE(totals);
  EXPECT_EQ(totals->seq, 3u);
  EXPECT_EQ(totals->kinds["failover"], 2u);
  EXPECT_EQ(totals->failover_seconds.count, 1u);
  EXPECT_EQ(totals->failover_seconds.sum, 42);
  EXPECT_EQ(totals->failover_seconds.buckets[3], 1u);  // at most 60 s

  // The totals file lost: the seq still follows the journal.
  files.files.erase(journalTotalsFile(kPath));
  second.record(rec("eco"));
  second.drain();
  EXPECT_EQ(readJournal(files, kPath, std::nullopt, 1).records.at(0).seq, 4u);
}

TEST(Journal, RotatesAtHalfTheBoundAndKeepsBothHalvesWithinIt) {
  MemFiles files;
  const int64_t bound = 2000;
  Journal j({.path = kPath, .maxBytes = bound}, files);
  for (int i = 0; i < 40; ++i) {
    j.record(rec("eco", i));
    j.drain();
  }
  const std::string& cur = files.files[kPath];
  const std::string& old = files.files[rotatedJournalFile(kPath)];
  EXPECT_FALSE(old.empty());
  EXPECT_LE(static_cast<int64_t>(cur.size()), bound / 2);
  EXPECT_LE(static_cast<int64_t>(old.size()), bound / 2);
  // Paging with a cursor goes from the rotated half into the current one, in order and
  // without a gap or a repeat.
  auto all = readJournal(files, kPath, 0, 1000);
  ASSERT_FALSE(all.records.empty());
  EXPECT_EQ(all.records.back().seq, 40u);
  std::vector<uint64_t> paged;
  uint64_t cursor = all.records.front().seq - 1;
  for (;;) {
    auto page = readJournal(files, kPath, cursor, 3);
    if (page.records.empty()) {
      EXPECT_EQ(page.nextCursor, cursor);
      break;
    }
    for (auto s : seqs(page)) paged.push_back(s);
    cursor = page.nextCursor;
  }
  EXPECT_EQ(paged, seqs(all));
  for (size_t i = 1; i < paged.size(); ++i) EXPECT_EQ(paged[i], paged[i - 1] + 1);
}

TEST(Journal, ReaderWithoutCursorGivesTheNewestNewestLast) {
  MemFiles files;
  Journal j({.path = kPath}, files);
  for (int i = 0; i < 5; ++i) j.record(rec("eco", i));
  j.drain();
  files.files[kPath] += R"({"seq":6,"kind":"torn)";  // a crash in the middle of a line
  EXPECT_EQ(seqs(readJournal(files, kPath, std::nullopt, 2)), (std::vector<uint64_t>{4, 5}));
  EXPECT_EQ(seqs(readJournal(files, kPath, 3, 100)), (std::vector<uint64_t>{4, 5}));
  EXPECT_TRUE(readJournal(files, "/nowhere/j.jsonl", std::nullopt, 5).records.empty());
}

TEST(Journal, OversizedRecordLosesItsInputsNotItsDecision) {
  MemFiles files;
  Journal j({.path = kPath, .maxBytes = 1000}, files);
  j.record(rec("failover", 1, {{"blob", std::string(2000, 'x')}}));
  j.drain();
  auto page = readJournal(files, kPath, std::nullopt, 5);
  ASSERT_EQ(page.records.size(), 1u);
  EXPECT_EQ(page.records[0].kind, "failover");
  EXPECT_EQ(page.records[0].inputs, (nlohmann::json{{"truncated", true}}));
}

// record() is what a decision calls: it returns at once whatever the disk does.
TEST(Journal, FullQueueDropsAndFailingDiskIsCountedNeverRaised) {
  MemFiles files;
  Journal j({.path = kPath, .queueLimit = 2}, files);
  for (int i = 0; i < 5; ++i) j.record(rec("eco", i));
  EXPECT_EQ(j.dropped(), 3u);
  files.full = true;
  EXPECT_EQ(j.drain(), 2u);
  EXPECT_EQ(j.writeFailures(), 3u);  // both records and the totals
  EXPECT_EQ(j.written(), 0u);
  files.full = false;
  j.record(rec("eco", 9));
  j.drain();
  auto page = readJournal(files, kPath, std::nullopt, 5);
  ASSERT_EQ(page.records.size(), 1u);
  EXPECT_EQ(page.records[0].seq, 1u);  // a failed write takes no number
}

// The thread and the real files: what is queued is on the disk once the journal ends.
TEST(Journal, ThreadWritesRealFilesBeforeItEnds) {
  testing::TempDir dir;
  const std::string path = dir.path("j.jsonl");
  {
    Journal j({.path = path});
    j.start();
    for (int i = 0; i < 50; ++i) j.record(rec("eco", i));
  }
  auto page = readJournal(realJournalFiles(), path, std::nullopt, 100);
  EXPECT_EQ(page.records.size(), 50u);
  EXPECT_EQ(readJournalTotals(realJournalFiles(), path)->kinds["eco"], 50u);
}

// A directory that cannot take the file: the writer counts and goes on.
TEST(Journal, UnwritableDirectoryIsCounted) {
  Journal j({.path = "/proc/tarvo-no-such-dir/j.jsonl"});
  j.record(rec("eco"));
  j.drain();
  EXPECT_EQ(j.writeFailures(), 2u);
}

}  // namespace
}  // namespace tarvo::guard

// Bounded reads of files others can write, and publishing files by rename.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "common/fd.hpp"
#include "common/fileutil.hpp"
#include "common/testing/temp_dir.hpp"

namespace tarvo {
namespace {

namespace fs = std::filesystem;

struct Refusal {
  const char* what;
  std::string path;
  std::string error;  // a fragment of the error text
};

// Each of these would block the reader (a FIFO without writer) or feed it without end (a
// device); every one is refused at once with the path and the reason.
TEST(ReadSharedFile, RefusesWhatIsNoRegularFileOfSaneSize) {
  testing::TempDir dir("tarvo-shared-read");
  const std::string fifo = dir.path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink(fifo, dir.path("link-to-fifo"));
  fs::create_symlink("/dev/zero", dir.path("link-to-zero"));
  dir.mkdir("dir");
  dir.write("big", std::string(17, 'x'));
  // Sparse: its size alone refuses it, nothing is read.
  ASSERT_EQ(::truncate(dir.write("huge", "").c_str(), off_t{1} << 40), 0);

  const Refusal cases[] = {
      {"a FIFO", fifo, ": not a regular file (a FIFO)"},
      {"a link to a FIFO", dir.path("link-to-fifo"), ": not a regular file (a FIFO)"},
      {"a link to /dev/zero", dir.path("link-to-zero"), ": not a regular file (a character device)"},
      {"a directory", dir.path("dir"), ": is a directory"},
      {"past the cap", dir.path("big"), "read " + dir.path("big") + ": larger than 16 bytes"},
      {"a sparse terabyte", dir.path("huge"), ": larger than 16 bytes"},
      {"absent", dir.path("none"), ": no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    bool missing = true;
    Result<std::string> r = readSharedFile(c.path, 16, &missing);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find(c.path), std::string::npos) << r.error();
    EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    EXPECT_EQ(missing, c.path == dir.path("none"));
  }
}

TEST(ReadSharedFile, ReadsRegularFilesUpToTheCapThroughLinks) {
  testing::TempDir dir("tarvo-shared-read");
  const std::string exact = dir.write("exact", std::string(16, 'y'));
  fs::create_symlink(exact, dir.path("link"));
  EXPECT_EQ(readSharedFile(exact, 16).valueOr("<refused>"), std::string(16, 'y'));
  EXPECT_EQ(readSharedFile(dir.path("link"), 16).valueOr("<refused>"), std::string(16, 'y'));
  EXPECT_EQ(readSharedFile(dir.write("empty", "")).valueOr("<refused>"), "");

  // The stricter reader for directories a user controls refuses the link itself.
  auto link = readRegularFile(dir.path("link"), 16);
  EXPECT_FALSE(link);
  EXPECT_EQ(link.error(), "open " + dir.path("link") + ": a symbolic link");
  EXPECT_EQ(readRegularFile(exact, 16).valueOr("<refused>"), std::string(16, 'y'));
}

// A file that grows while it is read: the bound holds for the bytes read, not only for
// the size seen at the start.
TEST(ReadSharedFile, BoundHoldsForWhatIsRead) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  Fd r(p[0]), w(p[1]);
  ASSERT_EQ(writeAll(w.fd, std::string(100, 'z')).error(), "");
  w.reset();
  auto read = readFd(r.fd, 99, "growing");
  EXPECT_FALSE(read);
  EXPECT_EQ(read.error(), "read growing: larger than 99 bytes");
}

struct Stat {
  mode_t mode;
  uid_t uid;
  gid_t gid;
};

Stat statOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return {static_cast<mode_t>(st.st_mode & 07777), st.st_uid, st.st_gid};
}

// A secret is re-issued over a file an operator or a user left: others lose every bit,
// the group keeps its own, and the owner is root.
TEST(WriteSecretFile, TakesAwayOthersBitsAndGivesTheFileToRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own files as others";
  testing::TempDir dir("tarvo-secret");
  const mode_t oldMask = ::umask(022);
  struct Case {
    const char* what;
    mode_t before;  // 0: no file
    uid_t uid;
    gid_t gid;
    mode_t after;
    gid_t gidAfter;
  };
  const Case cases[] = {
      {"new", 0, 0, 0, 0600, 0},
      {"left world-readable", 0644, 0, 0, 0640, 0},
      {"owned by another user", 0666, 4321, 4322, 0660, 4322},
      {"set-id bits and all", 07777, 4321, 0, 0770, 0},
      {"kept private", 0600, 0, 0, 0600, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir.path(std::string("key-") + std::to_string(&c - cases));
    if (c.before) {
      dir.write(fs::path(path).filename().string(), "old secret");
      ASSERT_EQ(::chown(path.c_str(), c.uid, c.gid), 0);
      ASSERT_EQ(::chmod(path.c_str(), c.before), 0);
    }
    ASSERT_EQ(writeSecretFile(path, "new secret\n").error(), "");
    EXPECT_EQ(readFile(path).valueOr(""), "new secret\n");
    Stat st = statOf(path);
    EXPECT_EQ(st.mode, c.after);
    EXPECT_EQ(st.uid, 0u);
    EXPECT_EQ(st.gid, c.gidAfter);
  }
  ::umask(oldMask);
}

// A link in the secret's place is replaced, never written through.
TEST(WriteSecretFile, ReplacesALinkWithoutTouchingItsTarget) {
  testing::TempDir dir("tarvo-secret");
  const std::string victim = dir.write("victim", "keep", 0644);
  fs::create_symlink(victim, dir.path("boot.key"));
  ASSERT_EQ(writeSecretFile(dir.path("boot.key"), "secret").error(), "");
  EXPECT_EQ(readFile(victim).valueOr(""), "keep");
  EXPECT_EQ(statOf(victim).mode, 0644u);
  EXPECT_FALSE(fs::is_symlink(dir.path("boot.key")));
  EXPECT_EQ(statOf(dir.path("boot.key")).mode, 0600u);
}

TEST(PublishFile, KeepsAnExistingFilesModeWhenAsked) {
  testing::TempDir dir("tarvo-publish");
  const mode_t oldMask = ::umask(022);
  const std::string cert = dir.write("boot.crt", "old", 0604);
  PublishOptions keep;
  keep.keepMode = true;
  ASSERT_EQ(publishFile(cert, {"new ", "cert"}, keep).error(), "");
  EXPECT_EQ(readFile(cert).valueOr(""), "new cert");
  EXPECT_EQ(statOf(cert).mode, 0604u);
  ASSERT_EQ(publishFile(dir.path("fresh.crt"), {"x"}, keep).error(), "");
  EXPECT_EQ(statOf(dir.path("fresh.crt")).mode, 0644u);
  ::umask(oldMask);
  // Nothing is left beside them.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

// A fixed temporary name: whatever sits there (a link, a FIFO) is removed, not written
// through or waited on; a failed publish leaves the old file and no temporary.
TEST(PublishFile, FixedTemporaryIsMadeAfresh) {
  testing::TempDir dir("tarvo-publish");
  const std::string victim = dir.write("victim", "keep");
  const std::string state = dir.write("state.json", "old");
  PublishOptions opts;
  opts.tmpPath = dir.path("state.json.tmp");
  fs::create_symlink(victim, opts.tmpPath);
  ASSERT_EQ(publishFile(state, {"new"}, opts).error(), "");
  EXPECT_EQ(readFile(victim).valueOr(""), "keep");
  EXPECT_EQ(readFile(state).valueOr(""), "new");
  EXPECT_FALSE(fs::exists(fs::symlink_status(opts.tmpPath)));

  ASSERT_EQ(::mkfifo(opts.tmpPath.c_str(), 0600), 0);
  ASSERT_EQ(publishFile(state, {"newer"}, opts).error(), "");
  EXPECT_EQ(readFile(state).valueOr(""), "newer");

  // The rename fails (a directory in the way): the temporary goes, the error says why.
  dir.mkdir("taken/inside");
  std::string err = publishFile(dir.path("taken"), {"x"}, opts).error();
  EXPECT_NE(err.find("rename " + opts.tmpPath + " " + dir.path("taken")), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(fs::symlink_status(opts.tmpPath)));
}

}  // namespace
}  // namespace tarvo

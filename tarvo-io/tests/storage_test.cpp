#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/fileutil.hpp"
#include "common/json.hpp"
#include "common/testing/temp_dir.hpp"
#include "tarvo-io/storage.hpp"

using namespace tarvo::io;
using tarvo::testing::TempDir;

TEST(StorageListing, Entries) {
  TempDir t("io-list");
  std::string d = t.mkdir("d");
  t.write("d/b.qcow2", "12345");
  t.write("d/a.iso", "1");
  t.mkdir("d/sub");
  ASSERT_EQ(::symlink("/etc/hostname", (d + "/c-link").c_str()), 0);
  ASSERT_EQ(::symlink("/", (d + "/dir-link").c_str()), 0);
  // Links count as themselves, with their own size; directories are left out.
  EXPECT_EQ(storageListing(d),
            R"([{"name":"a.iso","size":1,"type":"file"},{"name":"b.qcow2","size":5,"type":"file"},)"
            R"({"name":"c-link","size":13,"type":"file"},{"name":"dir-link","size":1,"type":"file"}])");
  EXPECT_EQ(storageListing(t.mkdir("empty")), "null");
}

TEST(StorageListing, ErrorLineIsJsonForAnyText) {
  TempDir t("io-list");
  struct Case {
    std::string dir;
    std::string error;
  } cases[] = {
      {t.path("missing"), "open " + t.path("missing") + ": no such file or directory"},
      {t.path("we \"quote\" \\ and\nbreak"), "open " + t.path("we \"quote\" \\ and\nbreak") + ": no such file or directory"},
      {t.write("file", "x"), "open " + t.path("file") + ": not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    std::string line = storageListing(c.dir);
    EXPECT_EQ(line.substr(0, 11), "{\"error\": \"");
    nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << line;
    EXPECT_EQ(j["error"], c.error);
  }
}

TEST(FindLargestFile, Walk) {
  TempDir t("io-largest");
  EXPECT_EQ(findLargestFile(t.mkdir("none")), "");
  t.write("w/a.ovf", std::string(100, 'x'));
  t.write("w/a.mf", std::string(10, 'x'));
  t.write("w/a-disk1.vmdk", std::string(3000, 'x'));
  t.write("w/z/a-disk2.vmdk", std::string(5000, 'x'));
  t.write("w/b/tie.vmdk", std::string(5000, 'x'));  // same size, found first in lexical order
  std::string other;
  EXPECT_EQ(findLargestFile(t.path("w"), &other), t.path("w/b/tie.vmdk"));
  EXPECT_EQ(other, "");

  // A link to a bigger file is never taken; it is reported instead.
  ASSERT_EQ(::symlink("/usr/bin/qemu-img", t.path("w/a0-link").c_str()), 0);
  EXPECT_EQ(findLargestFile(t.path("w"), &other), t.path("w/b/tie.vmdk"));
  EXPECT_EQ(other, t.path("w/a0-link"));
}

namespace {

void pwriteAt(int fd, char fill, size_t n, off_t at) {
  std::string buf(n, fill);
  ASSERT_EQ(::pwrite(fd, buf.data(), n, at), ssize_t(n));
}

}  // namespace

TEST(CopyFileSparse, KeepsDataModeAndHoles) {
  TempDir t("io-copy");
  std::string src = t.path("src.img");
  int fd = ::open(src.c_str(), O_RDWR | O_CREAT, 0640);
  ASSERT_GE(fd, 0);
  const off_t size = 16 << 20;
  ASSERT_EQ(::ftruncate(fd, size), 0);
  pwriteAt(fd, 'a', 4096, 0);
  pwriteAt(fd, '\0', 4 << 20, 4 << 20);  // written zeros become a hole as well
  pwriteAt(fd, 'b', 100, (8 << 20) + 7);
  pwriteAt(fd, 'c', 10, size - 10);
  ::close(fd);

  std::string dst = t.path("dst.img");
  uint64_t lastDone = 0;
  CopyError e = copyFileSparse(src, dst, [&](uint64_t done, uint64_t total) {
    EXPECT_EQ(total, uint64_t(size));
    EXPECT_GE(done, lastDone);
    lastDone = done;
  });
  ASSERT_FALSE(e) << e.text;
  EXPECT_EQ(lastDone, uint64_t(size));
  EXPECT_EQ(tarvo::readFile(dst).valueOr("<missing>"), tarvo::readFile(src).valueOr("<missing>"));
  struct stat st;
  ASSERT_EQ(::stat(dst.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, size);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_LT(st.st_blocks * 512, 1 << 20) << "the copy is not sparse";
}

TEST(CopyFileSparse, Failures) {
  TempDir t("io-copy");
  std::string src = t.write("src", "data");
  std::string existing = t.write("existing", "keep me");
  struct Case {
    std::string from, to;
    CopyStage stage;
    std::string text;
  } cases[] = {
      {t.path("missing"), t.path("x"), CopyStage::Source, "open " + t.path("missing") + ": no such file or directory"},
      {t.path(""), t.path("y"), CopyStage::Source, "read " + t.path("") + ": is a directory"},
      {src, existing, CopyStage::Destination, "open " + existing + ": file exists"},
      {src, t.path("no/dir/x"), CopyStage::Destination, "open " + t.path("no/dir/x") + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    CopyError e = copyFileSparse(c.from, c.to);
    EXPECT_EQ(e.stage, c.stage);
    EXPECT_EQ(e.text, c.text);
  }
  EXPECT_EQ(tarvo::readFile(existing).valueOr("<missing>"), "keep me");
  EXPECT_FALSE(tarvo::pathExists(t.path("x")));
  EXPECT_FALSE(tarvo::pathExists(t.path("y")));
}

#include <gmock/gmock.h>

#include "common/json.hpp"
#include "tarvo-boot/handlers.hpp"
#include "tarvo-boot/tests/fixture.hpp"

namespace tarvo::boot::test {
namespace {

http::Request getReq(std::string target) {
  http::Request r;
  r.method = "GET";
  r.target = target;
  r.path = target.substr(0, target.find('?'));
  return r;
}

std::string numberedLines(int from, int to) {
  std::string s;
  for (int i = from; i <= to; ++i) s += "line " + std::to_string(i) + "\n";
  return s;
}

TEST(LinesParam, Table) {
  struct Case {
    const char* query;
    int64_t want;
  } cases[] = {{"", 200},          {"?lines=", 200},      {"?lines=0", 200},    {"?lines=-3", 200},
               {"?lines=abc", 200}, {"?lines=12abc", 200}, {"?lines=1", 1},      {"?lines=+7", 200} /* "+" is a blank in a query */, {"?lines=%2B7", 7},
               {"?lines=5000", 5000}, {"?lines=5001", 5000}, {"?lines=99999", 5000},
               {"?lines=99999999999999999999", 200}, {"?lines=5&lines=9", 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(parseLinesParam(getReq(std::string("/log/guard") + c.query)), c.want);
  }
}

class TailTest : public BootFixture {};

TEST_F(TailTest, SmallFiles) {
  const std::string f = root_ + "/f.log";
  struct Case {
    const char* name;
    std::string data;
    int64_t n;
    std::string content;
    bool truncated;
  } cases[] = {
      {"ten lines, five", numberedLines(1, 10), 5, numberedLines(7, 10), true},
      {"three lines, 200", numberedLines(1, 3), 200, numberedLines(1, 3), false},
      {"no final line feed", "a\nb\nc", 2, "b\nc", true},
      {"empty", "", 200, "", false},
      {"carriage returns stay", "a\r\nb\r\n", 200, "a\r\nb\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(f, c.data);
    TailResult r = tailFile(f, c.n);
    EXPECT_EQ(r.error(), "");
    EXPECT_EQ(r->content, c.content);
    EXPECT_EQ(r->truncated, c.truncated);
  }
}

TEST_F(TailTest, LargeFileReadsOnlyLastWindow) {
  // 3 MiB of 16-byte lines ("L0000000000000\n" style) whose numbers show where the window began.
  const std::string f = root_ + "/big.log";
  std::string data;
  const int total = 3 * 1024 * 1024 / 16;
  for (int i = 0; i < total; ++i) data += fmt::format("L{:014d}\n", i);
  ASSERT_EQ(data.size(), 3u * 1024 * 1024);
  // Shift the window start into the middle of a line.
  data = "xxxxxxx" + data;
  put(f, data);

  TailResult r = tailFile(f, 5000);
  EXPECT_TRUE(r->truncated);
  // 2 MiB window = 131072 line slots; the first, cut one is dropped.
  EXPECT_EQ(r->content.size(), 4999u * 16);  // 4999 lines and the empty piece after the last line feed
  EXPECT_TRUE(r->content.ends_with(fmt::format("L{:014d}\n", total - 1)));

  // With a limit above the lines in the window, every complete line of the window comes back.
  TailResult all = tailFile(f, 1'000'000);
  EXPECT_TRUE(all->truncated);
  const size_t window = 2 * 1024 * 1024;
  const std::string expect = data.substr(data.size() - window).substr(data.substr(data.size() - window).find('\n') + 1);
  EXPECT_EQ(all->content, expect);
  EXPECT_TRUE(all->content.starts_with("L"));
}

TEST_F(TailTest, WindowWithoutLineFeedGivesNothing) {
  // The only piece of the window is its cut first one, which is dropped.
  const std::string f = root_ + "/one-line.log";
  put(f, std::string(3 * 1024 * 1024, 'a'));
  TailResult r = tailFile(f, 5000);
  EXPECT_EQ(r.error(), "");
  EXPECT_TRUE(r->truncated);
  EXPECT_EQ(r->content, "");
}

TEST_F(TailTest, ExactlyTwoMiBIsReadWhole) {
  const std::string f = root_ + "/two.log";
  std::string data(2 * 1024 * 1024 - 1, 'a');
  data += "\n";
  put(f, data);
  TailResult r = tailFile(f, 5000);
  EXPECT_FALSE(r->truncated);
  EXPECT_EQ(r->content, data);
}

class LogRoutesTest : public BootFixture {
 protected:
  http::Response call(void (*h)(const BootContext&, const http::Request&, http::Response&), std::string target) {
    http::Response res;
    h(ctx_, getReq(std::move(target)), res);
    return res;
  }
  std::string vmLog(const std::string& name) { return ctx_.layout.libvirtQemuLogDir + "/" + name; }
};

TEST_F(LogRoutesTest, GuardLogFollowsDaemonConfiguration) {
  put(ctx_.layout.guardLogFile, numberedLines(1, 3));
  http::Response res = call(handleLogGuard, "/log/guard?lines=99999");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.header("Content-Type"), "application/json");
  EXPECT_EQ(res.body, fmt::format(R"({{"path":{},"requested_lines":5000,"truncated":false,"content":{}}})",
                                  json::quote(ctx_.layout.guardLogFile), json::quote(numberedLines(1, 3))));

  const std::string other = root_ + "/custom<&>.log";
  put(ctx_.layout.guardConfig(), fmt::format(R"({{"Log_File_Path": {}}})", json::quote(other)));
  put(other, "x\xff\n");
  res = call(handleLogGuard, "/log/guard");
  EXPECT_EQ(res.body, fmt::format(R"({{"path":{},"requested_lines":200,"truncated":false,"content":"x)" "\xef\xbf\xbd" R"(\n"}})",
                                  json::quote(other)));
  EXPECT_NE(res.body.find("\\u003c\\u0026\\u003e"), std::string::npos);

  std::filesystem::remove(other);
  res = call(handleLogGuard, "/log/guard");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, fmt::format("{{\"error\": \"impossibile leggere {0}: open {0}: no such file or directory\"}}\n",
                                  other));

  put(ctx_.layout.guardConfig(), "not json");
  res = call(handleLogGuard, "/log/guard");
  EXPECT_EQ(res.status, 200);
  EXPECT_NE(res.body.find(ctx_.layout.guardLogFile), std::string::npos);
}

TEST_F(LogRoutesTest, VmLogNamesAndErrors) {
  put(vmLog("web01.log"), numberedLines(1, 10));
  put(vmLog("...log"), "dots\n");
  struct Case {
    std::string target;
    int status;
    std::string body;  // prefix for 200
  } cases[] = {
      {"/log/vm", 400, "{\"error\": \"parametro 'name' mancante\"}\n"},
      {"/log/vm?name=", 400, "{\"error\": \"parametro 'name' mancante\"}\n"},
      {"/log/vm?name=a/b", 400, "{\"error\": \"nome VM non valido\"}\n"},
      {"/log/vm?name=..%2Fetc", 400, "{\"error\": \"nome VM non valido\"}\n"},
      {"/log/vm?name=a%20b", 400, "{\"error\": \"nome VM non valido\"}\n"},
      {"/log/vm?name=a%0A", 400, "{\"error\": \"nome VM non valido\"}\n"},
      {"/log/vm?name=ghost", 404,
       "{\"error\": \"log non trovato per la VM 'ghost': open " + vmLog("ghost.log") +
           ": no such file or directory\"}\n"},
      {"/log/vm?name=web01&lines=5", 200,
       fmt::format(R"({{"path":{},"requested_lines":5,"truncated":true,"content":{}}})", json::quote(vmLog("web01.log")),
                   json::quote(numberedLines(7, 10)))},
      {"/log/vm?name=..", 200,
       fmt::format(R"({{"path":{},"requested_lines":200,"truncated":false,"content":"dots\n"}})",
                   json::quote(vmLog("...log")))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    http::Response res = call(handleLogVM, c.target);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
  }
}

TEST_F(LogRoutesTest, VmLogList) {
  EXPECT_EQ(call(handleLogVMList, "/log/vm/list").body, R"({"vms":[]})");  // directory missing
  EXPECT_EQ(makeDirs(ctx_.layout.libvirtQemuLogDir).error(), "");
  EXPECT_EQ(call(handleLogVMList, "/log/vm/list").body, R"({"vms":[]})");
  for (const char* n : {"web01.log", "db.log.1", "a.log.log", "Z.log", ".log", "notes.txt"}) put(vmLog(n), "");
  EXPECT_EQ(makeDirs(vmLog("dir.log")).error(), "");
  http::Response res = call(handleLogVMList, "/log/vm/list");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.header("Content-Type"), "application/json");
  EXPECT_EQ(res.body, R"({"vms":["","Z","a.log","dir","web01"]})");
}

}  // namespace
}  // namespace tarvo::boot::test

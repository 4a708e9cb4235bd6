#include "tarvo-vncproxy/static_files.hpp"

#include <gmock/gmock.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/testing/http_test_util.hpp"
#include "tarvo-vncproxy/routes.hpp"
#include "tarvo-vncproxy/tests/fixture.hpp"

namespace tarvo::vncproxy::test {
namespace {

using ::testing::HasSubstr;

std::string fileBodyText(const http::Response& res) {
  if (!res.file) return res.body;
  std::string out(res.file->length, '\0');
  EXPECT_EQ(::pread(res.file->fd.fd, out.data(), out.size(), static_cast<off_t>(res.file->offset)),
            static_cast<ssize_t>(out.size()));
  return out;
}

class StaticTest : public ProxyFixture {
 protected:
  void SetUp() override {
    ProxyFixture::SetUp();
    dir_ = ctx_.layout.novncDir();
    const std::string vm = ctx_.layout.vmstore;
    put(dir_ + "/vnc.html", "<html>vnc</html>");
    put(dir_ + "/app/ui.js", "export default 1;");
    put(dir_ + "/app/images/icon.svg", "<svg/>");
    put(dir_ + "/core/index.html", "core index");
    put(dir_ + "/odd name%41.txt", "odd");
    put(vm + "/secret.txt", "secret");
    put(vm + "/novnc-evil/x.js", "evil");
    link("vnc.html", dir_ + "/vnc_auto.html");       // the kind of link Debian's noVNC ships
    link("../app", dir_ + "/core/app");                // a link to a directory inside
    link("../secret.txt", dir_ + "/out.txt");          // out by a relative link
    link(vm + "/secret.txt", dir_ + "/abs.txt");       // out by an absolute link
    link("..", dir_ + "/up");                          // a directory link out
    link("../novnc-evil/x.js", dir_ + "/sibling.js");  // out to a directory whose name shares the prefix
  }
  static void link(const std::string& target, const std::string& at) { ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0); }

  http::Response get(const std::string& path, std::vector<std::pair<std::string, std::string>> headers = {},
                     const std::string& method = "GET") {
    http::Request r;
    r.method = method;
    r.target = path;
    r.path = path.substr(0, path.find('?'));
    r.headers = std::move(headers);
    http::Response res;
    serveStatic(dir_, "/novnc", r, res);
    return res;
  }
  std::string dir_;
};

TEST_F(StaticTest, TraversalTable) {
  struct Case {
    std::string path;
    int status;
    std::string body;  // exact body for 200, substring otherwise
  } cases[] = {
      {"/novnc/vnc.html", 200, "<html>vnc</html>"},
      {"/novnc/app/ui.js", 200, "export default 1;"},
      {"/novnc/vnc_auto.html", 200, "<html>vnc</html>"},
      {"/novnc/core/app/ui.js", 200, "export default 1;"},
      {"/novnc/%61pp/ui%2Ejs", 200, "export default 1;"},
      {"/novnc/app%2Fui.js", 200, "export default 1;"},          // an encoded slash is a slash
      {"/novnc/odd%20name%2541.txt", 200, "odd"},                 // decoded exactly once
      {"/novnc//app//ui.js", 200, "export default 1;"},
      {"/novnc/../secret.txt", 400, "invalid URL path"},
      {"/novnc/app/../../secret.txt", 400, "invalid URL path"},
      {"/novnc/%2e%2e/secret.txt", 400, "invalid URL path"},
      {"/novnc/%2E%2E%2Fsecret.txt", 400, "invalid URL path"},
      {"/novnc/app/%2e%2e", 400, "invalid URL path"},
      {"/novnc/..%2fsecret.txt", 400, "invalid URL path"},
      {"/novnc/%252e%252e/secret.txt", 404, "404 page not found"},  // no second decoding
      {"/novnc/vnc.html%00.js", 400, "invalid URL path"},
      {"/novnc/%00", 400, "invalid URL path"},
      {"/novnc/out.txt", 404, "404 page not found"},
      {"/novnc/abs.txt", 404, "404 page not found"},
      {"/novnc/up/secret.txt", 404, "404 page not found"},
      {"/novnc/up/", 404, "404 page not found"},
      {"/novnc/sibling.js", 404, "404 page not found"},
      {"/novnc/missing.js", 404, "404 page not found"},
      {"/novnc/vnc.html/", 404, "404 page not found"},
      {"/novncx/vnc.html", 404, "404 page not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    http::Response res = get(c.path);
    EXPECT_EQ(res.status, c.status);
    if (c.status == 200) {
      ASSERT_TRUE(res.file);
      EXPECT_EQ(fileBodyText(res), c.body);
      EXPECT_EQ(res.body, "");
    } else {
      EXPECT_FALSE(res.file);
      EXPECT_THAT(res.body, HasSubstr(c.body));
    }
  }
}

TEST_F(StaticTest, RedirectsIndexesAndListings) {
  struct Case {
    std::string path;
    int status;
    std::string location;
    std::string body;
  } cases[] = {
      {"/novnc", 301, "/novnc/", ""},
      {"/novnc?x=1", 301, "/novnc/?x=1", ""},
      {"/novnc/app", 301, "/novnc/app/", ""},
      {"/novnc/core/index.html", 301, "/novnc/core/", ""},
      {"/novnc/core/index%2ehtml", 301, "/novnc/core/", ""},
      {"/novnc/core/", 200, "", "core index"},
      {"/novnc/app/", 200, "", "<pre>\n<a href=\"images/\">images/</a>\n<a href=\"ui.js\">ui.js</a>\n</pre>\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    http::Response res = get(c.path);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.header("Location"), c.location);
    if (c.status == 200) {
      EXPECT_EQ(fileBodyText(res), c.body);
    }
  }
  EXPECT_THAT(get("/novnc/").body, HasSubstr("<a href=\"odd%20name%2541.txt\">odd name%41.txt</a>"));
}

TEST_F(StaticTest, ContentTypes) {
  struct Case {
    const char* name;
    const char* type;
  } cases[] = {
      {"ui.js", "text/javascript; charset=utf-8"}, {"A.MJS", "text/javascript; charset=utf-8"},
      {"vnc.html", "text/html; charset=utf-8"},    {"base.css", "text/css; charset=utf-8"},
      {"icon.svg", "image/svg+xml"},               {"x.png", "image/png"},
      {"de.json", "application/json"},             {"noext", "application/octet-stream"},
      {"dir.js/file", "application/octet-stream"}, {"bell.oga", "audio/ogg"},
  };
  for (const auto& c : cases) EXPECT_EQ(contentTypeFor(c.name), c.type) << c.name;
}

TEST_F(StaticTest, ConditionalAndRangeRequests) {
  struct stat st{};
  ASSERT_EQ(::stat((dir_ + "/vnc.html").c_str(), &st), 0);
  const int64_t mtime = st.st_mtim.tv_sec;
  http::Response whole = get("/novnc/vnc.html");
  EXPECT_EQ(whole.header("Last-Modified"), formatHttpDate(mtime));
  EXPECT_EQ(whole.header("Content-Type"), "text/html; charset=utf-8");

  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;
    std::string contentRange;
  } cases[] = {
      {"not modified since", {{"If-Modified-Since", formatHttpDate(mtime)}}, 304, "", ""},
      {"later date", {{"If-Modified-Since", formatHttpDate(mtime + 60)}}, 304, "", ""},
      {"modified since", {{"If-Modified-Since", formatHttpDate(mtime - 1)}}, 200, "<html>vnc</html>", ""},
      {"bad date", {{"If-Modified-Since", "yesterday"}}, 200, "<html>vnc</html>", ""},
      {"first bytes", {{"Range", "bytes=0-5"}}, 206, "<html>", "bytes 0-5/16"},
      {"suffix", {{"Range", "bytes=-7"}}, 206, "</html>", "bytes 9-15/16"},
      {"open end", {{"Range", "bytes=6-"}}, 206, "vnc</html>", "bytes 6-15/16"},
      {"past the end", {{"Range", "bytes=16-"}}, 416, "", "bytes */16"},
      {"several ranges: whole file", {{"Range", "bytes=0-1,3-4"}}, 200, "<html>vnc</html>", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Response res = get("/novnc/vnc.html", c.headers);
    EXPECT_EQ(res.status, c.status);
    if (c.status == 200 || c.status == 206) {
      EXPECT_EQ(fileBodyText(res), c.body);
    }
    if (c.status == 304) {
      EXPECT_FALSE(res.file);
    }
    EXPECT_EQ(res.header("Content-Range"), c.contentRange);
  }
  EXPECT_EQ(parseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
  EXPECT_EQ(parseHttpDate("Sunday, 06-Nov-94 08:49:37 GMT"), 784111777);
  EXPECT_EQ(parseHttpDate("Sun Nov  6 08:49:37 1994"), 784111777);
}

// Over a real connection: a file larger than any buffer arrives whole, HEAD sends the
// length without the body, and the routes around it carry no CORS headers.
TEST_F(StaticTest, ServedOverHttp) {
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
  put(dir_ + "/big.js", big);
  ctx_.config.requireAuth = false;
  tarvo::testing::RunningServer srv(proxyRoutes(ctx_));
  ASSERT_EQ(srv.listenError, "");

  auto got = tarvo::testing::curlRequest(srv.url("/novnc/big.js"));
  EXPECT_EQ(got.status, 200);
  EXPECT_TRUE(got.body == big) << got.body.size();
  EXPECT_THAT(got.headers, HasSubstr("Content-Type: text/javascript; charset=utf-8"));
  EXPECT_THAT(got.headers, ::testing::Not(HasSubstr("Access-Control")));

  auto head = tarvo::testing::curlRequest(srv.url("/novnc/big.js"), "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_THAT(head.headers, HasSubstr("Content-Length: " + std::to_string(big.size())));

  auto range = tarvo::testing::curlRequest(srv.url("/novnc/big.js"), "GET", {"Range: bytes=1000000-1000009"});
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.body, big.substr(1000000, 10));

  auto redirect = tarvo::testing::curlRequest(srv.url("/novnc"));
  EXPECT_EQ(redirect.status, 301);
  EXPECT_THAT(redirect.headers, HasSubstr("Location: /novnc/"));
}

}  // namespace
}  // namespace tarvo::vncproxy::test

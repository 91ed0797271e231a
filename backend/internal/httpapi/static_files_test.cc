/*
 * Checks ServeFile through a handler that offers the same ten-byte file whatever URL path is asked
 * for. The fixture writes that file afresh before each test and removes its directory afterwards.
 * The tests compare status, body and headers for plain, conditional, range and refused requests.
 */
#include "backend/internal/httpapi/static_files.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "backend/internal/httpapi/test_util.h"

namespace kelpo::httpapi {
namespace {

namespace fs = std::filesystem;
using testing::Call;

class StaticFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kelpo-static-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    file_ = (dir_ / "app.js").string();
    std::ofstream(file_) << "0123456789";
    // The file comes from the captured fixture and not from the URL, so a test can vary the URL
    // path while the file on disk stays the same.
    handler_ = [this](Request& q, Response& s) { ServeFile(q, s, file_); };
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
  std::string file_;
  Handler handler_;
};

TEST_F(StaticFilesTest, ServesWithTypeLengthAndHead) {
  Response get = Call(handler_, "GET", "/assets/app.js");
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, "0123456789");
  EXPECT_EQ(HeaderValue(get.headers, "Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(HeaderValue(get.headers, "Content-Length"), "10");
  EXPECT_FALSE(HeaderValue(get.headers, "Last-Modified").empty());
  Response head = Call(handler_, "HEAD", "/assets/app.js");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
  EXPECT_EQ(HeaderValue(head.headers, "Content-Length"), "10");
}

TEST_F(StaticFilesTest, ConditionalAndRangeRequests) {
  Response first = Call(handler_, "GET", "/assets/app.js");
  Response cached =
      Call(handler_, "GET", "/assets/app.js", {{"If-Modified-Since", HeaderValue(first.headers, "Last-Modified")}});
  EXPECT_EQ(cached.status, 304);
  EXPECT_TRUE(cached.body.empty());
  // 1000 seconds after the Unix epoch is long before the file was written, so the file counts as
  // modified and comes back whole.
  Response older = Call(handler_, "GET", "/assets/app.js", {{"If-Modified-Since", HttpDate(1000)}});
  EXPECT_EQ(older.status, 200);

  // Both ends of a range are zero-based and inclusive: 2-4 is three bytes, -2 means the last two,
  // and an end of 100 is cut to 9, the last index. A start of 10 equals the length, so nothing
  // overlaps.
  struct {
    const char* range;
    int status;
    const char* body;
    const char* content_range;
  } cases[] = {{"bytes=2-4", 206, "234", "bytes 2-4/10"},
               {"bytes=7-", 206, "789", "bytes 7-9/10"},
               {"bytes=-2", 206, "89", "bytes 8-9/10"},
               {"bytes=5-100", 206, "56789", "bytes 5-9/10"},
               {"bytes=10-", 416, "invalid range: failed to overlap", "bytes */10"}};
  for (const auto& c : cases) {
    Response res = Call(handler_, "GET", "/assets/app.js", {{"Range", c.range}});
    EXPECT_EQ(res.status, c.status) << c.range;
    EXPECT_EQ(res.body, c.body) << c.range;
    EXPECT_EQ(HeaderValue(res.headers, "Content-Range"), c.content_range) << c.range;
  }
}

TEST_F(StaticFilesTest, RefusesDotDotAndRedirectsIndex) {
  // The handler's file exists, so this 400 is caused by the URL path alone.
  Response bad = Call(handler_, "GET", "/assets/../../etc/passwd");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "invalid URL path");
  Response index = Call(handler_, "GET", "/sub/index.html");
  EXPECT_EQ(index.status, 301);
  EXPECT_EQ(HeaderValue(index.headers, "Location"), "/sub/");
}

}  // namespace
}  // namespace kelpo::httpapi

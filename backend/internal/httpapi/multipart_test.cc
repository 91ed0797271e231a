// The multipart reader: what a form yields for well-formed bodies fed in any
// chunking, which bodies it refuses, and that no temporary file outlives it.
#include "backend/internal/httpapi/multipart.h"

#include <dirent.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "backend/internal/testsupport/testsupport.h"

namespace kelpo::httpapi {
namespace {

// Leaves out "." and "..", which would otherwise make the checks for an empty directory fail.
std::vector<std::string> DirEntries(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") out.push_back(name);
  }
  ::closedir(d);
  return out;
}

// The final CRLF belongs to the next delimiter, so the caller must continue with another part or
// with "--" and the boundary. The filename is inserted as it is; a quote in it has to arrive
// escaped.
std::string FilePart(const std::string& boundary, const std::string& field, const std::string& filename,
                     const std::string& data) {
  return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + field + "\"; filename=\"" + filename +
         "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + data + "\r\n";
}

// Feeds `body` in pieces of `chunk` bytes (the whole body when 0).
core::Result<MultipartForm> Parse(const std::string& boundary, const std::string& body, size_t chunk,
                                  const std::string& dir, MultipartLimits limits = {}) {
  MultipartParser parser(boundary, limits, dir);
  // The step is at least 1. An empty body feeds nothing at all and leaves the verdict to Finish.
  const size_t step = chunk == 0 ? std::max<size_t>(body.size(), 1) : chunk;
  for (size_t at = 0; at < body.size(); at += step) {
    if (auto s = parser.Feed(std::string_view(body).substr(at, step)); !s.ok()) return s;
  }
  return parser.Finish();
}

// Covers letter case in the type and parameter name, quoted values with inner spaces, and the
// refusals: a missing or empty boundary, a control character, 71 characters where 70 are allowed,
// and another media type.
TEST(MultipartBoundary, FromContentType) {
  const struct {
    std::string header;
    std::string want;  // empty: an error
  } cases[] = {
      {"multipart/form-data; boundary=abc123", "abc123"},
      {"Multipart/Form-Data; Boundary=\"quoted boundary:1\"", "quoted boundary:1"},
      {"multipart/form-data;boundary=x; charset=utf-8", "x"},
      {"multipart/form-data", ""},
      {"multipart/form-data; boundary=", ""},
      {"multipart/form-data; boundary=\"\"", ""},
      {"multipart/form-data; boundary=bad\x01", ""},
      {"multipart/form-data; boundary=" + std::string(71, 'a'), ""},
      {"application/json; boundary=abc", ""},
  };
  for (const auto& c : cases) {
    auto b = MultipartBoundary(c.header);
    if (c.want.empty()) {
      EXPECT_FALSE(b.ok()) << c.header;
    } else {
      ASSERT_TRUE(b.ok()) << c.header << ": " << b.status().message();
      EXPECT_EQ(*b, c.want);
    }
  }
}

TEST(MultipartParser, WellFormedBodiesInEveryChunking) {
  const std::string b = "XyZ-boundary";
  // File data that looks like a boundary without being one, and CR/LF edges.
  const std::string tricky = "line\r\n--XyZ-boundar\r\n-\r\r\n\n";
  const struct {
    std::string name;
    std::string body;
    std::map<std::string, std::string> files;  // field → data of its first file
    std::map<std::string, std::string> values;
  } cases[] = {
      {"plain", FilePart(b, "certificate", "c.pem", "CERT") + FilePart(b, "private_key", "k.pem", "KEY") + "--" + b +
                    "--\r\n",
       {{"certificate", "CERT"}, {"private_key", "KEY"}},
       {}},
      {"preamble, padding and epilogue",
       "ignored preamble\r\n" + FilePart(b, "certificate", "c.pem", tricky) + "--" + b + "--  \r\nepilogue --" + b,
       {{"certificate", tricky}},
       {}},
      {"empty file and text field",
       FilePart(b, "certificate", "c.pem", "") + "--" + b + "\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhi\r\n--" +
           b + "--",
       {{"certificate", ""}},
       {{"note", "hi"}}},
      {"part without name and part without headers are skipped",
       "--" + b + "\r\nContent-Disposition: form-data; filename=\"x\"\r\n\r\nlost\r\n--" + b + "\r\n\r\nnothing\r\n" +
           FilePart(b, "private_key", "k\\\"q.pem", "K") + "--" + b + "--",
       {{"private_key", "K"}},
       {}},
      {"two files for one field: the first is the field's", FilePart(b, "certificate", "1.pem", "ONE") +
                                                               FilePart(b, "certificate", "2.pem", "TWO") + "--" + b + "--",
       {{"certificate", "ONE"}},
       {}},
  };
  for (const auto& c : cases) {
    // 0 feeds the body whole, while 1 and 2 cut through line breaks and boundaries. The last size
    // is 15, one less than the 16-byte delimiter, so no single piece can contain a complete one.
    for (const size_t chunk : {size_t{0}, size_t{1}, size_t{2}, size_t{7}, b.size() + 3}) {
      SCOPED_TRACE(c.name + ", chunk " + std::to_string(chunk));
      testsupport::TempDir dir;
      {
        // `form` lives in this inner block so that its destructor has run when the directory is
        // listed below, while `dir` itself still exists.
        auto form = Parse(b, c.body, chunk, dir.path());
        ASSERT_TRUE(form.ok()) << form.status().message();
        for (const auto& [field, data] : c.files) {
          const UploadedFile* f = form->File(field);
          ASSERT_NE(f, nullptr) << field;
          // Read while the form is alive, since the file disappears with it.
          EXPECT_EQ(testsupport::ReadAll(f->path), data);
          EXPECT_EQ(f->size, static_cast<int64_t>(data.size()));
          EXPECT_TRUE(f->path.starts_with(dir.path() + "/kelpo-upload-")) << f->path;
          struct stat st {};
          ASSERT_EQ(::stat(f->path.c_str(), &st), 0);
          // The mask drops the file type bits and leaves the permissions: read and write for the
          // owner, nothing for others.
          EXPECT_EQ(st.st_mode & 0777, 0600u);
        }
        for (const auto& [field, value] : c.values) {
          // Must stop the test on failure, because at() below throws for an absent key.
          ASSERT_EQ(form->values().count(field), 1u);
          EXPECT_EQ(form->values().at(field).front(), value);
        }
      }
      EXPECT_TRUE(DirEntries(dir.path()).empty()) << "temporary files left behind";
    }
  }
}

// max_values keeps its default, so none of the cases built with this fails on the size of its text
// parts.
MultipartLimits Limits(int64_t body, int64_t file, size_t header, int parts) {
  MultipartLimits l;
  l.max_body = body;
  l.max_file = file;
  l.max_part_header = header;
  l.max_parts = parts;
  return l;
}

// Several bodies begin with a complete file part, so a file can already be on disk when the error
// occurs; the empty directory then shows that the refusal removed it.
TEST(MultipartParser, RefusedBodiesLeaveNoFiles) {
  const std::string b = "bnd";
  const std::string two_files = FilePart(b, "certificate", "c.pem", "CERT") + FilePart(b, "private_key", "k", "KEY");
  const MultipartLimits normal;
  // The small limits are chosen to let the first part through. A header limit of 120 admits the
  // 108-byte header block that FilePart writes for `certificate` and `c.pem`, but not the 158-byte
  // `X-Long` line; a file limit of 10 admits `CERT` but not 11 bytes of `k`.
  const struct {
    std::string name;
    std::string body;
    MultipartLimits limits;
    std::string error;
  } cases[] = {
      {"truncated inside a file",
       FilePart(b, "certificate", "c.pem", "CERT") + "--" + b +
           "\r\nContent-Disposition: form-data; name=\"private_key\"; filename=\"k\"\r\n\r\npartial key",
       normal, "上传表单不完整：缺少结束边界"},
      {"no closing boundary", two_files, normal, "上传表单不完整：缺少结束边界"},
      {"no boundary at all", "just some bytes", normal, "上传表单不完整：缺少结束边界"},
      {"empty body", "", normal, "上传表单不完整：缺少结束边界"},
      {"garbage after a boundary", FilePart(b, "certificate", "c.pem", "CERT") + "--" + b + "xx\r\n", normal,
       "上传表单边界格式无效"},
      {"file over its limit",
       FilePart(b, "certificate", "c.pem", "CERT") + FilePart(b, "private_key", "k", std::string(11, 'k')) + "--" + b +
           "--",
       Limits(1000, 10, 200, 10), "上传文件超过 10 字节限制"},
      {"body over its limit", FilePart(b, "certificate", "c.pem", "CERT") + std::string(300, 'x'),
       Limits(200, 1000, 200, 10), "上传内容超过 200 字节限制"},
      {"part header over its limit",
       FilePart(b, "certificate", "c.pem", "CERT") + "--" + b + "\r\nX-Long: " + std::string(150, 'h') + "\r\n\r\n",
       Limits(1000, 1000, 120, 10), "上传表单分段头部过大"},
      {"too many parts", two_files + FilePart(b, "issuer_bundle", "i", "I") + "--" + b + "--",
       Limits(1000, 1000, 200, 2), "上传表单分段过多"},
      {"header line without colon", "--" + b + "\r\nnot a header\r\n\r\ndata\r\n--" + b + "--", normal,
       "上传表单分段头部格式无效"},
  };
  for (const auto& c : cases) {
    // The two ways reach an error at different points. Fed whole, the body over 200 bytes is
    // refused before a file is created; in pieces of 3 the first file has been written by then.
    for (const size_t chunk : {size_t{0}, size_t{3}}) {
      SCOPED_TRACE(c.name + ", chunk " + std::to_string(chunk));
      testsupport::TempDir dir;
      auto form = Parse(b, c.body, chunk, dir.path(), c.limits);
      ASSERT_FALSE(form.ok());
      // Comparing the exact message shows that the intended check refused the body and not another
      // one.
      EXPECT_EQ(form.status().message(), c.error);
      EXPECT_TRUE(DirEntries(dir.path()).empty()) << "temporary files left behind";
    }
  }
}

TEST(MultipartParser, WholeRequestHonoursTMPDIR) {
  testsupport::TempDir dir;
  testsupport::ScopedEnv tmpdir("TMPDIR", dir.path());
  Request req;
  req.headers.emplace("Content-Type", "multipart/form-data; boundary=\"b\"");
  // Larger than one feed chunk, so the boundary search spans pieces.
  const std::string big(200000, 'z');
  req.body = FilePart("b", "certificate", "c.pem", big) + "--b--";
  {
    // No directory is passed, so the parser falls back to SystemTempDir, which reads TMPDIR.
    auto form = ParseMultipartForm(req);
    ASSERT_TRUE(form.ok()) << form.status().message();
    ASSERT_NE(form->File("certificate"), nullptr);
    EXPECT_EQ(testsupport::ReadAll(form->File("certificate")->path), big);
    // The single entry proves that the file was created under TMPDIR and not elsewhere.
    EXPECT_EQ(DirEntries(dir.path()).size(), 1u);
  }
  EXPECT_TRUE(DirEntries(dir.path()).empty());

  // Without a boundary parameter the call fails before a parser exists, whatever the body holds.
  req.headers = {{"Content-Type", "multipart/form-data"}};
  EXPECT_FALSE(ParseMultipartForm(req).ok());
}

}  // namespace
}  // namespace kelpo::httpapi

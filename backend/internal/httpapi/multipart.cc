/*
 * Turns a multipart/form-data body into a form, piece by piece. ParseMultipartForm takes the
 * boundary from the Content-Type, feeds the body to a parser and then asks it to finish. The
 * parser appends each piece to one buffer and runs a state machine that consumes what it can
 * decide and otherwise waits for more. Text parts gather in memory, while file parts go to
 * temporary files that the form owns from their creation. The first error is kept, removes those
 * files and is returned by later calls.
 */
#include "backend/internal/httpapi/multipart.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "backend/internal/core/env_lookup.h"
#include "backend/internal/core/paths.h"
#include "backend/internal/core/text.h"

namespace kelpo::httpapi {
namespace {

constexpr size_t kFeedChunk = 65536;

core::Status Invalid(std::string message) {
  return core::Status::Error(std::move(message), core::ErrorKind::kInvalidArgument);
}

// "超过 20 MB 限制" for whole megabytes, else with the byte count.
std::string OverLimit(int64_t limit) {
  // 20971520 is a multiple of 1048576 and reads as 20 MB; 200 is not and is given in bytes.
  constexpr int64_t kMB = 1048576;
  if (limit > 0 && limit % kMB == 0) return "超过 " + std::to_string(limit / kMB) + " MB 限制";
  return "超过 " + std::to_string(limit) + " 字节限制";
}

// Parameters after the first ";" of a header value such as
// `form-data; name="a"; filename="b"`, names lower-cased. Quoted values may
// escape characters with "\".
std::map<std::string, std::string> HeaderParams(std::string_view value) {
  std::map<std::string, std::string> out;
  size_t i = value.find(';');
  while (i != std::string_view::npos && i < value.size()) {
    ++i;  // past ';'
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    const size_t eq = value.find('=', i);
    const size_t semi = value.find(';', i);
    // A parameter without "=" is passed over: in `form-data; x; name="a"` the next "=" lies behind
    // the next ";", and without this test the name would become `x; name`.
    if (eq == std::string_view::npos || (semi != std::string_view::npos && semi < eq)) {
      i = semi;
      continue;
    }
    const std::string name = core::ToLower(core::TrimSpace(value.substr(i, eq - i)));
    size_t j = eq + 1;
    while (j < value.size() && (value[j] == ' ' || value[j] == '\t')) ++j;
    std::string v;
    if (j < value.size() && value[j] == '"') {
      // The backslash is dropped and the character after it kept, so `k\"q.pem` yields `k"q.pem`
      // and the escaped quote does not end the value. An unterminated quote takes the rest of the
      // header.
      for (++j; j < value.size() && value[j] != '"'; ++j) {
        if (value[j] == '\\' && j + 1 < value.size()) ++j;
        v.push_back(value[j]);
      }
      // Searched from the closing quote on, so a ";" inside the quotes stays part of the value.
      i = value.find(';', j);
    } else {
      const size_t end = value.find(';', j);
      v = core::TrimSpace(value.substr(j, end == std::string_view::npos ? std::string_view::npos : end - j));
      i = end;
    }
    out.emplace(name, std::move(v));  // the first spelling of a parameter wins
  }
  return out;
}

// Accepts 1 to 70 characters from the set below, with spaces inside but not at the end. CR and LF
// are excluded, so the delimiter built from it holds one line break only, at its front.
bool ValidBoundary(std::string_view b) {
  if (b.empty() || b.size() > 70 || b.back() == ' ') return false;
  for (const unsigned char c : b) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    std::string_view("'()+_,-./:=? ").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// The source is left with empty lists; otherwise its destructor would unlink files that now belong
// to this form.
MultipartForm::MultipartForm(MultipartForm&& other) noexcept
    : files_(std::exchange(other.files_, {})), values_(std::exchange(other.values_, {})) {}

MultipartForm& MultipartForm::operator=(MultipartForm&& other) noexcept {
  if (this != &other) {
    // Unlinks the files held so far, because overwriting the list would lose their paths and leave
    // them on disk. The self-assignment test above keeps a form from deleting its own files here.
    RemoveFiles();
    files_ = std::exchange(other.files_, {});
    values_ = std::exchange(other.values_, {});
  }
  return *this;
}

// The pointer leads into files_ and dangles once RemoveFiles has run or the form is destroyed.
const UploadedFile* MultipartForm::File(std::string_view field) const {
  for (const UploadedFile& f : files_) {
    if (f.field == field) return &f;
  }
  return nullptr;
}

void MultipartForm::RemoveFiles() {
  // unlink of a file this process created in its temporary directory only
  // fails when something else already removed it.
  for (const UploadedFile& f : files_) ::unlink(f.path.c_str());
  // An empty list makes a second call harmless, such as the destructor's after an explicit one.
  files_.clear();
}

core::Result<std::string> MultipartBoundary(std::string_view content_type) {
  const size_t semi = content_type.find(';');
  const std::string type = core::ToLower(core::TrimSpace(content_type.substr(0, semi)));
  if (type != "multipart/form-data") return Invalid("上传表单类型不是 multipart/form-data");
  const auto params = HeaderParams(content_type);
  const auto it = params.find("boundary");
  if (it == params.end() || it->second.empty()) return Invalid("上传表单缺少 boundary 参数");
  if (!ValidBoundary(it->second)) return Invalid("上传表单 boundary 参数无效");
  return it->second;
}

std::string SystemTempDir() {
  const std::optional<std::string> dir = core::GetEnv("TMPDIR");
  return dir && !dir->empty() ? *dir : std::string("/tmp");
}

MultipartParser::MultipartParser(std::string boundary, MultipartLimits limits, std::string temp_dir)
    : delimiter_("\r\n--" + boundary),
      limits_(limits),
      temp_dir_(temp_dir.empty() ? SystemTempDir() : std::move(temp_dir)),
      // The first boundary may open the body without a line break before it.
      buf_("\r\n") {}

// Error exit of Feed, Process and Finish: keeps the error for later calls, gives up the descriptor
// of the part being written and unlinks the files saved so far.
core::Status MultipartParser::Fail(core::Status err) {
  err_ = std::move(err);
  part_fd_ = core::UniqueFd();
  form_.RemoveFiles();
  return err_;
}

core::Status MultipartParser::Feed(std::string_view chunk) {
  if (!err_.ok()) return err_;
  // Counted before anything is buffered and before the kDone test, so an epilogue counts towards
  // max_body as well.
  body_bytes_ += static_cast<int64_t>(chunk.size());
  if (body_bytes_ > limits_.max_body) return Fail(Invalid("上传内容" + OverLimit(limits_.max_body)));
  if (state_ == State::kDone) return core::Status();  // epilogue
  buf_.append(chunk);
  return Process();
}

// Loops until a state needs more bytes than buf_ holds. Each state erases only what it has
// consumed, so the next Feed resumes in the same state with the undecided rest at the front.
core::Status MultipartParser::Process() {
  while (true) {
    switch (state_) {
      case State::kPreamble: {
        const size_t pos = buf_.find(delimiter_);
        if (pos == std::string::npos) {
          // A boundary may be split between chunks, so the last delimiter-length minus one bytes
          // stay. For the boundary `bnd` the delimiter has 7 bytes and 6 are kept; bytes before
          // those can no longer begin a match.
          if (buf_.size() >= delimiter_.size()) buf_.erase(0, buf_.size() - (delimiter_.size() - 1));
          return core::Status();
        }
        buf_.erase(0, pos + delimiter_.size());
        state_ = State::kAfterBoundary;
        break;
      }
      case State::kAfterBoundary: {
        // Transport padding may follow a boundary.
        const size_t pad = buf_.find_first_not_of(" \t");
        buf_.erase(0, pad == std::string::npos ? buf_.size() : pad);
        // Two bytes are needed to tell the closing "--" from the CRLF that leads to a part.
        if (buf_.size() < 2) return core::Status();
        if (buf_.starts_with("--")) {
          state_ = State::kDone;
          buf_.clear();
          return core::Status();
        }
        // `--bndxx` matches the delimiter for `bnd` and ends here: text that merely begins like a
        // boundary line is refused, not taken as data.
        if (!buf_.starts_with("\r\n")) return Fail(Invalid("上传表单边界格式无效"));
        buf_.erase(0, 2);
        state_ = State::kHeaders;
        break;
      }
      case State::kHeaders: {
        // `end` is the length of the header block and `skip` that of the separator behind it: 0
        // and 2 for a part without headers, else the position of the blank line and its 4 bytes.
        size_t end = 0;
        size_t skip = 2;  // a part without headers starts with the blank line
        if (!buf_.starts_with("\r\n")) {
          end = buf_.find("\r\n\r\n");
          skip = 4;
          if (end == std::string::npos) {
            // Also tested while the end is not in sight, or a header block that never ends could
            // fill buf_ up to the body limit.
            if (buf_.size() > limits_.max_part_header) return Fail(Invalid("上传表单分段头部过大"));
            return core::Status();
          }
          if (end > limits_.max_part_header) return Fail(Invalid("上传表单分段头部过大"));
        }
        // The view points into buf_, so the part must be started before the erase below.
        if (core::Status s = StartPart(std::string_view(buf_).substr(0, end)); !s.ok()) return Fail(s);
        buf_.erase(0, end + skip);
        state_ = State::kBody;
        break;
      }
      case State::kBody: {
        const size_t pos = buf_.find(delimiter_);
        if (pos == std::string::npos) {
          // Keep what could be the start of the next boundary.
          if (buf_.size() >= delimiter_.size()) {
            // With a 7-byte delimiter and 100 bytes buffered, 94 are passed on and 6 stay.
            const size_t n = buf_.size() - (delimiter_.size() - 1);
            if (core::Status s = PartData(std::string_view(buf_).substr(0, n)); !s.ok()) return Fail(s);
            buf_.erase(0, n);
          }
          return core::Status();
        }
        // The delimiter includes the CRLF before the boundary, so that line break is not data: of
        // `hi\r\n--bnd` only `hi` is passed on.
        if (core::Status s = PartData(std::string_view(buf_).substr(0, pos)); !s.ok()) return Fail(s);
        if (core::Status s = EndPart(); !s.ok()) return Fail(s);
        buf_.erase(0, pos + delimiter_.size());
        state_ = State::kAfterBoundary;
        break;
      }
      case State::kDone:
        buf_.clear();
        return core::Status();
    }
  }
}

// Decides what the part is: a file when Content-Disposition has a filename, text when it has only
// a name, otherwise skipped. The counter rises first, so skipped parts count towards max_parts
// too.
core::Status MultipartParser::StartPart(std::string_view header_block) {
  if (++parts_ > limits_.max_parts) return Invalid("上传表单分段过多");
  std::string disposition;
  for (const std::string& line : core::Split(header_block, '\n')) {
    const std::string_view l = std::string_view(line).substr(0, line.ends_with('\r') ? line.size() - 1 : line.size());
    const size_t colon = l.find(':');
    if (colon == std::string_view::npos) {
      if (!core::IsBlank(l)) return Invalid("上传表单分段头部格式无效");
      continue;
    }
    if (core::ToLower(core::TrimSpace(l.substr(0, colon))) == "content-disposition" && disposition.empty()) {
      disposition = core::TrimSpace(l.substr(colon + 1));
    }
  }
  // Without this reset a part that follows a skipped one would be skipped as well.
  in_file_ = false;
  skip_part_ = false;
  part_value_.clear();
  const size_t semi = disposition.find(';');
  const auto params = HeaderParams(disposition);
  const auto name = params.find("name");
  // Parts that name no form field carry nothing the form can use.
  if (core::ToLower(core::TrimSpace(std::string_view(disposition).substr(0, semi))) != "form-data" ||
      name == params.end() || name->second.empty()) {
    skip_part_ = true;
    return core::Status();
  }
  part_field_ = name->second;
  const auto filename = params.find("filename");
  // The presence of the parameter decides, not its value: `filename=""` still makes a file part.
  if (filename == params.end()) return core::Status();

  std::string path = core::JoinPath({temp_dir_, std::string(kUploadFilePrefix) + "XXXXXX"});
  // mkstemp replaces the XXXXXX in place, so `path` holds the real name afterwards.
  core::UniqueFd fd(::mkstemp(path.data()));
  if (fd.get() < 0) return core::Status::Wrap("创建上传临时文件失败：", core::Status::FromErrno("mkstemp", errno));
  // Recorded at once so that every later failure removes it.
  form_.files_.push_back(UploadedFile{part_field_, filename->second, path, 0});
  if (::fchmod(fd.get(), 0600) != 0) {
    return core::Status::Wrap("设置上传临时文件权限失败：", core::Status::FromErrno("fchmod", errno));
  }
  part_fd_ = std::move(fd);
  in_file_ = true;
  return core::Status();
}

core::Status MultipartParser::PartData(std::string_view data) {
  if (skip_part_ || data.empty()) return core::Status();
  if (!in_file_) {
    // The sum runs over all text parts of the form and is not reset between them.
    value_bytes_ += static_cast<int64_t>(data.size());
    if (value_bytes_ > limits_.max_values) return Invalid("上传表单文本内容过大");
    part_value_.append(data);
    return core::Status();
  }
  // StartPart appends one entry per file part, so the last entry is the file being written.
  UploadedFile& file = form_.files_.back();
  file.size += static_cast<int64_t>(data.size());
  // Tested before the write, so no more than max_file bytes reach the disk. With a limit of 10, a
  // file of 10 bytes passes and one of 11 fails.
  if (file.size > limits_.max_file) return Invalid("上传文件" + OverLimit(limits_.max_file));
  // write may take fewer bytes than offered, so the rest is offered again; an interrupted call is
  // repeated, and a result of 0 counts as failure instead of looping forever.
  while (!data.empty()) {
    const ssize_t n = ::write(part_fd_.get(), data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return core::Status::Wrap("保存上传文件失败：", core::Status::FromErrno("write", errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return core::Status();
}

core::Status MultipartParser::EndPart() {
  if (skip_part_) return core::Status();
  if (!in_file_) {
    // Appended, so a repeated field keeps all its values, and an empty text part yields an empty
    // string.
    form_.values_[part_field_].push_back(std::move(part_value_));
    part_value_.clear();
    return core::Status();
  }
  in_file_ = false;
  // Released first so that the descriptor is not closed twice, and closed by hand because close
  // can still report a failed write.
  if (::close(part_fd_.release()) != 0) {
    return core::Status::Wrap("关闭上传临时文件失败：", core::Status::FromErrno("close", errno));
  }
  return core::Status();
}

core::Result<MultipartForm> MultipartParser::Finish() {
  if (!err_.ok()) return err_;
  // Complete parts do not help here: without the closing boundary the form is refused and its
  // files are removed.
  if (state_ != State::kDone) return Fail(Invalid("上传表单不完整：缺少结束边界"));
  // Moves the form out together with the ownership of its files, so a successful Finish is the
  // parser's last call.
  return std::move(form_);
}

core::Result<MultipartForm> ParseMultipartForm(const Request& req, const MultipartLimits& limits,
                                               const std::string& temp_dir) {
  auto boundary = MultipartBoundary(HeaderValue(req.headers, "Content-Type"));
  if (!boundary.ok()) return boundary.status();
  MultipartParser parser(*boundary, limits, temp_dir);
  if (core::Status s = ForEachBodyPiece(req, kFeedChunk, [&parser](std::string_view piece) { return parser.Feed(piece); });
      !s.ok()) {
    // Leaving here destroys the parser and with it the form, so files are removed even when the
    // error did not come from the parser itself.
    return s;
  }
  return parser.Finish();
}

}  // namespace kelpo::httpapi

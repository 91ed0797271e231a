// An incremental multipart/form-data reader: fed the body in chunks, it
// writes every file part straight into its own private temporary file and
// keeps only the small text values in memory. The form owns the temporary
// files and removes them when it goes away, so no failure leaves one behind.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "backend/internal/core/status.h"
#include "backend/internal/core/unique_fd.h"
#include "backend/internal/httpapi/http.h"

namespace kelpo::httpapi {

// 20 MB: the whole upload body and each uploaded file.
inline constexpr int64_t kUploadLimit = 20971520;
inline constexpr char kUploadFilePrefix[] = "kelpo-upload-";

struct MultipartLimits {
  int64_t max_body = kUploadLimit;
  int64_t max_file = kUploadLimit;    // bytes of one file part
  int64_t max_values = kUploadLimit;  // bytes of all text parts together
  size_t max_part_header = 16384;     // header block of one part
  int max_parts = 1000;               // parts of one form
};

struct UploadedFile {
  std::string field;
  std::string filename;  // as the client named it; never used as a path
  std::string path;      // the temporary file holding the data
  int64_t size = 0;
};

// The parsed form. Move-only; removes its temporary files when destroyed.
class MultipartForm {
 public:
  MultipartForm() = default;
  ~MultipartForm() { RemoveFiles(); }
  MultipartForm(MultipartForm&& other) noexcept;
  MultipartForm& operator=(MultipartForm&& other) noexcept;
  MultipartForm(const MultipartForm&) = delete;
  MultipartForm& operator=(const MultipartForm&) = delete;

  // The first file sent under `field`, or null.
  const UploadedFile* File(std::string_view field) const;
  // Files in the order they arrived.
  const std::vector<UploadedFile>& files() const { return files_; }
  // Text parts by field name, in arrival order.
  const std::map<std::string, std::vector<std::string>, std::less<>>& values() const { return values_; }
  void RemoveFiles();

 private:
  friend class MultipartParser;
  std::vector<UploadedFile> files_;
  std::map<std::string, std::vector<std::string>, std::less<>> values_;
};

// The boundary parameter of a multipart/form-data Content-Type (quoted or
// not); an error when the type is not multipart/form-data or has none.
core::Result<std::string> MultipartBoundary(std::string_view content_type);

// The system's directory for temporary files: TMPDIR when set, else /tmp.
std::string SystemTempDir();

class MultipartParser {
 public:
  // Temporary files go to `temp_dir` (the system's one when empty).
  MultipartParser(std::string boundary, MultipartLimits limits = {}, std::string temp_dir = {});

  // Consumes the next piece of the body. After an error every later call
  // returns the same error, and the files saved so far are already removed.
  core::Status Feed(std::string_view chunk);
  // The form once the closing boundary was seen; an error for a body that
  // ended early.
  core::Result<MultipartForm> Finish();

 private:
  enum class State { kPreamble, kAfterBoundary, kHeaders, kBody, kDone };
  core::Status Process();
  core::Status StartPart(std::string_view header_block);
  core::Status PartData(std::string_view data);
  core::Status EndPart();
  core::Status Fail(core::Status err);

  const std::string delimiter_;  // CRLF "--" boundary
  const MultipartLimits limits_;
  const std::string temp_dir_;
  State state_ = State::kPreamble;
  std::string buf_;
  int64_t body_bytes_ = 0;
  int64_t value_bytes_ = 0;
  int parts_ = 0;
  core::Status err_;
  MultipartForm form_;
  // The part being read: its field, and either its file or its text.
  bool in_file_ = false;
  bool skip_part_ = false;
  std::string part_field_;
  std::string part_value_;
  core::UniqueFd part_fd_;
};

// Reads the request's whole multipart body through a parser, in chunks.
core::Result<MultipartForm> ParseMultipartForm(const Request& req, const MultipartLimits& limits = {},
                                               const std::string& temp_dir = {});

}  // namespace kelpo::httpapi

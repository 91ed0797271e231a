/*
 * Turns the raw query string into a checked DomainListRequest, and a page's last position into a
 * cursor and back. Parameters are checked one after another and the first bad one ends the parsing
 * with its message. Sort and order are settled before the cursor is decoded, because the cursor is
 * compared with them. The cursor is base64url text around a small JSON object, whose keys the
 * encoder and decoder must agree on.
 */
#include "backend/internal/httpapi/domain_list_request.h"

#include <charconv>

#include <nlohmann/json.hpp>

#include "backend/internal/core/base64.h"
#include "backend/internal/core/text.h"
#include "backend/internal/core/timefmt.h"
#include "backend/internal/httpapi/query.h"

namespace kelpo::httpapi {
namespace {

using repository::DomainSort;

constexpr size_t kSearchMax = 253;
constexpr size_t kStatusMax = 32;
constexpr size_t kCursorMax = 1024;
// Giving one of these makes the request paged, even with an empty value. "include" is not among
// them, so include=servers alone still asks for the whole list.
constexpr const char* kPagedParams[] = {"limit", "cursor", "q", "status", "sort", "order", "expires_from", "expires_to"};
constexpr size_t kTimeMax = 64;

core::Status Invalid(const std::string& message) {
  return core::Status::Error(message, core::ErrorKind::kInvalidArgument);
}

// These names are also written into cursors, so changing one makes the cursors that clients still
// hold invalid.
const char* SortName(DomainSort s) { return s == DomainSort::kName ? "name" : "expires_at"; }

// The unit of the cursor's expiry; DecodeCursor reads the number back as milliseconds.
int64_t Millis(core::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

core::Result<int> ParseLimit(const std::string& raw) {
  int n = 0;
  // from_chars accepts no leading space or plus sign and reports overflow and empty text in `ec`.
  // The end check refuses trailing text: "10x" parses as 10 but stops before the x.
  const auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), n);
  if (ec != std::errc() || end != raw.data() + raw.size() || n < 1 || n > kDomainPageMax) {
    return Invalid("limit 参数无效：应为 1 到 " + std::to_string(kDomainPageMax) + " 之间的整数");
  }
  return n;
}

core::Result<repository::DomainCursor> DecodeCursor(const std::string& raw, const repository::DomainListQuery& q) {
  const core::Status bad = Invalid("cursor 参数无效，请从第一页重新查询");
  if (raw.size() > kCursorMax) return bad;
  auto bytes = core::Base64URLDecode(raw);
  if (!bytes.ok()) return bad;
  // With exceptions off, text that is not JSON gives a discarded value, which is no object and so
  // fails the next test.
  const nlohmann::json j = nlohmann::json::parse(*bytes, nullptr, false);
  // The defaults match no order, so a cursor without these keys is refused. One made under
  // sort=name ascending holds "name" and 0; with order=desc the direction should be 1, and it is
  // refused too.
  if (!j.is_object() || j.value("s", "") != SortName(q.sort) || j.value("d", -1) != int{q.descending} ||
      !j.contains("n") || !j["n"].is_string() || !j.contains("e")) {
    return bad;
  }
  repository::DomainCursor c{j["n"].get<std::string>(), std::nullopt};
  // An integer is the last row's expiry, and null means that row had none; other types are
  // refused.
  if (j["e"].is_number_integer()) {
    c.expires_at = core::TimePoint(std::chrono::milliseconds(j["e"].get<int64_t>()));
  } else if (!j["e"].is_null()) {
    return bad;
  }
  return c;
}

// An RFC 3339 instant, or absent when the value is empty.
core::Result<std::optional<core::TimePoint>> ParseInstant(std::string_view value, const char* name) {
  const std::string raw = core::TrimSpace(value);
  if (raw.empty()) return std::optional<core::TimePoint>();
  std::optional<core::TimePoint> t;
  // Text over the limit is never parsed; `t` stays empty and the next line gives the same error as
  // for a malformed time.
  if (raw.size() <= kTimeMax) t = core::ParseRFC3339(raw);
  if (!t) return Invalid(std::string(name) + " 参数无效：应为 RFC 3339 时间，例如 2027-01-04T00:00:00Z");
  return t;
}

}  // namespace

std::string EncodeDomainCursor(const repository::DomainCursor& after, const repository::DomainListQuery& query) {
  // The direction is stored as 0 or 1 rather than a JSON boolean, because the decoder compares it
  // as an integer.
  const nlohmann::json j = {{"s", SortName(query.sort)},
                            {"d", int{query.descending}},
                            {"n", after.name},
                            {"e", after.expires_at ? nlohmann::json(Millis(*after.expires_at)) : nlohmann::json()}};
  return core::Base64URLEncode(j.dump());
}

// On an error `q` may already hold the new search and status, so a caller should drop it; the two
// dates are set only after both have passed.
core::Status ApplyDomainFilter(const DomainFilterValues& filter, repository::DomainListQuery* q) {
  q->search = core::ToLower(core::TrimSpace(filter.q));
  if (q->search.size() > kSearchMax) return Invalid("q 参数过长：最多 " + std::to_string(kSearchMax) + " 个字符");
  q->status = core::TrimSpace(filter.status);
  if (q->status.size() > kStatusMax) return Invalid("status 参数无效");
  auto from = ParseInstant(filter.expires_from, "expires_from");
  if (!from.ok()) return from.status();
  auto to = ParseInstant(filter.expires_to, "expires_to");
  if (!to.ok()) return to.status();
  // Equal bounds are refused as well: the end is exclusive, so such a range could hold no row.
  // With one bound missing there is nothing to compare.
  if (*from && *to && **to <= **from) return Invalid("expires_to 参数无效：应晚于 expires_from");
  q->expires_from = *from;
  q->expires_to = *to;
  return core::Status::OK();
}

core::Result<DomainListRequest> ParseDomainListRequest(std::string_view raw_query) {
  DomainListRequest r;
  for (const char* name : kPagedParams) r.paged = r.paged || QueryParam(raw_query, name).has_value();
  if (auto include = QueryParam(raw_query, "include")) {
    if (*include != "servers") return Invalid("include 参数无效：只能是 servers");
    r.include_servers = true;
  }
  repository::DomainListQuery& q = r.query;
  q.limit = kDomainPageDefault;
  // A limit that is present but empty goes to ParseLimit and is refused; only a missing one keeps
  // the default.
  if (auto limit = QueryParam(raw_query, "limit")) {
    auto n = ParseLimit(*limit);
    if (!n.ok()) return n.status();
    q.limit = *n;
  }
  // "name" here and "asc" below change nothing: they rely on the query's defaults.
  if (auto sort = QueryParam(raw_query, "sort")) {
    if (*sort == "expires_at") q.sort = DomainSort::kExpiresAt;
    else if (*sort != "name") return Invalid("sort 参数无效：只能是 name 或 expires_at");
  }
  if (auto order = QueryParam(raw_query, "order")) {
    if (*order == "desc") q.descending = true;
    else if (*order != "asc") return Invalid("order 参数无效：只能是 asc 或 desc");
  }
  const DomainFilterValues filter{QueryValue(raw_query, "q"), QueryValue(raw_query, "status"),
                                  QueryValue(raw_query, "expires_from"), QueryValue(raw_query, "expires_to")};
  if (auto s = ApplyDomainFilter(filter, &q); !s.ok()) return s;
  // This has to follow sort and order, which the cursor is checked against. An empty cursor means
  // the first page.
  if (auto cursor = QueryParam(raw_query, "cursor"); cursor && !cursor->empty()) {
    auto c = DecodeCursor(*cursor, q);
    if (!c.ok()) return c.status();
    q.after = std::move(*c);
  }
  return r;
}

}  // namespace kelpo::httpapi

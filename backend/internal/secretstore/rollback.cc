/*
 * Cleans a list of secret references, then deletes them one by one under a clean-up context,
 * collecting failure texts instead of stopping at the first.
 */
#include "backend/internal/secretstore/rollback.h"

#include <algorithm>

#include "backend/internal/core/text.h"

namespace kelpo::secretstore {

std::vector<std::string> DeleteEach(const core::Context& ctx, Deleter& deleter, const std::vector<std::string>& refs,
                                    core::Context::Clock::duration limit, MissingSecret missing,
                                    const std::function<void(const std::string&)>& before_each) {
  std::vector<std::string> distinct;
  for (const std::string& raw : refs) {
    std::string ref = core::TrimSpace(raw);
    // The linear search keeps first-seen order: " a " and "a" both trim to "a" and leave one
    // entry.
    if (!ref.empty() && std::find(distinct.begin(), distinct.end(), ref) == distinct.end()) {
      distinct.push_back(std::move(ref));
    }
  }
  std::vector<std::string> failures;
  if (distinct.empty()) return failures;
  const core::CleanupContext cleanup(ctx, limit);
  for (const std::string& ref : distinct) {
    if (before_each) before_each(ref);
    const core::Status s = deleter.Delete(cleanup, ref);
    // kNotFound is passed over only under kUndone; any other error is reported under both
    // settings.
    if (s.ok() || (missing == MissingSecret::kUndone && s.Has(core::ErrorKind::kNotFound))) continue;
    failures.push_back(core::Status::Wrap("回滚敏感凭据 " + ref + " 失败：", s).message());
  }
  return failures;
}

}  // namespace kelpo::secretstore

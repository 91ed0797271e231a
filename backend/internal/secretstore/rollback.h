// Undoing secrets a failed operation stored: every reference is deleted once,
// to the end, even after the caller was cancelled.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "backend/internal/core/context.h"
#include "backend/internal/secretstore/views.h"

namespace kelpo::secretstore {

// Whether a reference that names no secret counts as undone.
enum class MissingSecret { kFailure, kUndone };

// Deletes each distinct non-blank trimmed reference of `refs` once, in
// order, within a clean-up context of `limit` (core::CleanupContext);
// `before_each` runs before each deletion. The failures, one message each:
// "回滚敏感凭据 <ref> 失败：<cause>".
std::vector<std::string> DeleteEach(const core::Context& ctx, Deleter& deleter, const std::vector<std::string>& refs,
                                    core::Context::Clock::duration limit, MissingSecret missing,
                                    const std::function<void(const std::string&)>& before_each = {});

}  // namespace kelpo::secretstore

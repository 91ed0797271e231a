// Steps the window runs inside its own page, for the program's self-check
// and for tests that drive the real window. Only the environment of a test
// turns it on (KELPO_DESKTOP_SCRIPT, KELPO_DESKTOP_SELFTEST); a normal start
// has no script.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "backend/internal/core/status.h"

namespace kelpo::desktop {

struct ScriptStep {
  enum class Kind { kEval, kReload, kSnapshot };
  Kind kind = Kind::kEval;
  // kEval: the body of an async JavaScript function run in the page; its
  // result (awaited, as text) is the step's value. kSnapshot: the PNG path.
  std::string text;
  // kEval: a file that receives the value, when set.
  std::string save;
  // kEval: how long the step may take.
  std::chrono::milliseconds timeout{30000};
};

struct WindowScript {
  std::vector<ScriptStep> steps;
  // A JSON file that receives, after the last step or the first failure,
  // one {"ok", "value"} object per step that ran; may be empty.
  std::string report;
  bool empty() const { return steps.empty(); }
};

// Reads a script file: {"report": path, "steps": [{"eval": body, "save":
// path, "timeout_ms": n} | {"reload": true} | {"snapshot": path}, ...]}.
core::Result<WindowScript> LoadWindowScript(const std::string& path);

// The self-check: waits until the page shows the service name (or its
// error) and writes that text to `output`, then snapshots to `png` if set.
WindowScript SelfCheckScript(const std::string& output, const std::string& png);

}  // namespace kelpo::desktop

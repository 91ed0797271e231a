/*
 * Turns a JSON script into the list of steps the window runs, or builds the self-check's list in
 * code. LoadWindowScript parses the file and hands each array element to ParseStep; the first bad
 * step ends the load, so a caller gets the whole script or an error. Complaints about the content
 * go through Malformed, whose prefix sets them apart from a failed read.
 */
#include "desktop/window_script.h"

#include <nlohmann/json.hpp>

#include "backend/internal/core/atomic_file.h"

namespace kelpo::desktop {
namespace {

core::Status Malformed(const std::string& why) { return core::Status::Error("窗口脚本格式无效：" + why); }

core::Result<ScriptStep> ParseStep(const nlohmann::json& j) {
  if (!j.is_object()) return Malformed("步骤必须是对象");
  ScriptStep step;
  // A string eval wins over the other keys, so a step with both eval and reload is an eval step.
  if (auto it = j.find("eval"); it != j.end() && it->is_string()) {
    step.kind = ScriptStep::Kind::kEval;
    step.text = it->get<std::string>();
    step.save = j.value("save", "");
    if (auto t = j.find("timeout_ms"); t != j.end()) {
      // Refuses -1 and 1.5; without the key the step keeps its default of 30000 ms.
      if (!t->is_number_unsigned()) return Malformed("timeout_ms 必须是正整数");
      step.timeout = std::chrono::milliseconds(t->get<uint64_t>());
    }
  } else if (j.value("reload", false)) {
    step.kind = ScriptStep::Kind::kReload;
  } else if (auto s = j.find("snapshot"); s != j.end() && s->is_string()) {
    step.kind = ScriptStep::Kind::kSnapshot;
    step.text = s->get<std::string>();
  } else {
    return Malformed("未知步骤 " + j.dump());
  }
  return step;
}

}  // namespace

core::Result<WindowScript> LoadWindowScript(const std::string& path) {
  auto text = core::ReadFile(path);
  if (!text.ok()) return core::Status::Wrap("读取窗口脚本失败：", text.status());
  // With exceptions turned off, a syntax error yields a discarded value, which is not an object
  // and so is refused by the next check.
  const nlohmann::json j = nlohmann::json::parse(*text, nullptr, false);
  if (!j.is_object() || !j.contains("steps") || !j["steps"].is_array()) return Malformed("缺少 steps 列表");
  WindowScript script;
  script.report = j.value("report", "");
  for (const auto& s : j["steps"]) {
    auto step = ParseStep(s);
    if (!step.ok()) return step.status();
    script.steps.push_back(std::move(*step));
  }
  return script;
}

WindowScript SelfCheckScript(const std::string& output, const std::string& png) {
  WindowScript script;
  ScriptStep probe;
  // The loop has no end of its own: if neither element ever gets text, only the step's default
  // timeout limits it.
  probe.text =
      "for (;;) {"
      "  const e = document.querySelector('[data-testid=status-service]') ||"
      "            document.querySelector('[data-testid=status-error]');"
      "  if (e && e.textContent) return e.textContent;"
      "  await new Promise(r => setTimeout(r, 100));"
      "}";
  probe.save = output;
  script.steps.push_back(std::move(probe));
  if (!png.empty()) script.steps.push_back({ScriptStep::Kind::kSnapshot, png, "", {}});
  return script;
}

}  // namespace kelpo::desktop

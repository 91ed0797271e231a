// `kelpo doctor`: read-only checks of an installation, one verdict per line.
// Nothing is created, changed or locked, so it runs beside a live service.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "backend/internal/core/env.h"
#include "backend/internal/core/env_lookup.h"

namespace kelpo::admin {

enum class Verdict { kOK, kWarn, kFail };

struct Check {
  std::string name;
  Verdict verdict = Verdict::kOK;
  std::string detail;
};

struct DoctorOptions {
  std::string config_path;
  core::EnvLookup lookup = core::ProcessEnv();  // the KELPO_* overrides
  core::Env* env = core::Env::Default();        // clock for the expiry checks
  int expiry_warning_days = 30;
};

std::vector<Check> RunDoctor(const DoctorOptions& options);

// "正常"/"警告"/"失败".
const char* VerdictText(Verdict v);
// One line per check and a closing summary; returns the exit status:
// 0 when nothing failed, 1 otherwise.
int PrintDoctorReport(const std::vector<Check>& checks, std::ostream& out);

}  // namespace kelpo::admin

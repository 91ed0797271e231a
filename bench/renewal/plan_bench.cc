// Planning one renewal run over 10,000 domains that all carry renewal
// information (certificate facts, a CA window, a chosen instant, a poll time):
// which to poll, which to renew and when to wake. Goal: at most 10 ms.
#include <benchmark/benchmark.h>

#include "backend/internal/certservice/renewal_plan.h"

namespace kelpo::certservice {
namespace {

using std::chrono::hours;
constexpr int kDomains = 10000;

struct Data {
  std::vector<domain::Domain> domains;
  std::unordered_map<std::string, domain::RenewalState> states;
  core::TimePoint now = core::TimePoint(std::chrono::seconds(1767225600));
};

// A mix as a real installation would hold: mostly far from renewal, some
// with a poll due, some inside their window, short-lived ones, a few
// backing off and a few never issued.
const Data& Build() {
  static const Data data = [] {
    Data d;
    d.domains.reserve(kDomains);
    for (int i = 0; i < kDomains; ++i) {
      domain::Domain dom;
      dom.id = "00000000-0000-4000-8000-" + std::to_string(100000000000 + i);
      dom.name = "host" + std::to_string(i) + ".zone" + std::to_string(i % 50) + ".example.com";
      dom.certificate_type = "single";
      dom.auto_renew = i % 97 != 0;
      dom.acme_environment = "production";
      dom.status = i % 211 == 0 ? "issuing" : "valid";
      const bool short_lived = i % 10 == 0;
      const core::Duration lifetime = short_lived ? hours(24 * 6) : hours(24 * 45);
      const core::TimePoint not_before = d.now - hours(i % 40 + 1);
      if (i % 499 != 0) dom.expires_at = not_before + lifetime;
      domain::RenewalState st;
      st.domain_id = dom.id;
      st.certificate_id = "aYhba4dGQEHhs3uEe6CuLN4ByNQ.AIdlQy" + std::to_string(i);
      st.not_before = not_before;
      st.not_after = not_before + lifetime;
      st.window_start = not_before + lifetime * 2 / 3;
      st.window_end = *st.window_start + hours(48);
      st.renew_at = *st.window_start + hours(i % 48);
      st.explanation_url = "";
      st.next_poll_at = d.now + hours(i % 7 == 0 ? -1 : i % 12 + 1);
      if (i % 300 == 0) {
        st.failures = 2;
        st.retry_at = d.now + hours(2);
      }
      d.states.emplace(dom.id, std::move(st));
      d.domains.push_back(std::move(dom));
    }
    return d;
  }();
  return data;
}

void BM_PlanRenewals(benchmark::State& state) {
  const Data& d = Build();
  const RenewalPolicy policy = WithRenewalDefaults({});
  size_t renew = 0, poll = 0;
  for (auto _ : state) {
    RenewalPlan plan = PlanRenewals(d.domains, d.states, policy, d.now);
    renew = poll = 0;
    for (const PlannedDomain& p : plan.considered) {
      renew += p.decision.renew;
      poll += p.decision.poll;
    }
    benchmark::DoNotOptimize(plan.wake_at);
  }
  state.counters["renew"] = static_cast<double>(renew);
  state.counters["poll"] = static_cast<double>(poll);
}
BENCHMARK(BM_PlanRenewals)->Unit(benchmark::kMillisecond);

// The same with the states as the store lists them, indexed first as a run does.
void BM_PlanFromStoredRows(benchmark::State& state) {
  const Data& d = Build();
  std::vector<domain::RenewalState> rows;
  for (const auto& [id, st] : d.states) rows.push_back(st);
  const RenewalPolicy policy = WithRenewalDefaults({});
  for (auto _ : state) {
    std::unordered_map<std::string, domain::RenewalState> states;
    states.reserve(rows.size());
    for (const domain::RenewalState& st : rows) states.emplace(st.domain_id, st);
    RenewalPlan plan = PlanRenewals(d.domains, states, policy, d.now);
    benchmark::DoNotOptimize(plan.wake_at);
  }
}
BENCHMARK(BM_PlanFromStoredRows)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelpo::certservice

BENCHMARK_MAIN();

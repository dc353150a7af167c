// Cost of one series-authorization decision as the rule count grows. Each
// list holds N restrictions on distinct measurements plus N grants; the
// series asked about is covered by the last restriction and reopened by the
// last grant, so both scans run to their end (the worst case).
#include <string>

#include <benchmark/benchmark.h>

#include "meta/acl/acl.h"
#include "models/tags.h"

namespace {

using namespace korvand::meta::acl;

ACL makeList(int rules) {
  ACL list(MatchContext{"bench", {"analysts"}});
  for (int i = 0; i < rules; ++i) {
    auto measurement = "cpu" + std::to_string(i);
    Selector selector{std::make_shared<ExactMatch>("telemetry"), std::make_shared<ExactMatch>(measurement),
                      {{"host", std::make_shared<PrefixMatch>("web")}, {"region", std::make_shared<ExactMatch>("eu")}}};
    (void)list.AddRestriction(ACE{selector, {"read"}});
    selector.Tags[0].Value = std::make_shared<ExactMatch>("web" + std::to_string(i));
    (void)list.AddGrant(ACE{selector, {"read"}});
  }
  return list;
}

void BM_Authorize(benchmark::State& state) {
  const int rules = static_cast<int>(state.range(0));
  ACL list = makeList(rules);
  std::string measurement = "cpu" + std::to_string(rules > 0 ? rules - 1 : 0);
  korvand::models::Tags tags{{"dc", "7"}, {"host", "web" + std::to_string(rules > 0 ? rules - 1 : 0)},
                             {"region", "eu"}, {"zone", "b"}};
  bool allowed = false;
  for (auto _ : state) {
    allowed = list.Authorize("telemetry", measurement, tags, Read);
    benchmark::DoNotOptimize(allowed);
  }
  if (!allowed) state.SkipWithError("decision should allow the series");
}
BENCHMARK(BM_Authorize)->Arg(0)->Arg(10)->Arg(100);

void BM_AuthorizeUnrestricted(benchmark::State& state) {
  korvand::models::Tags tags{{"host", "web1"}};
  for (auto _ : state) benchmark::DoNotOptimize(unrestricted()->Authorize("telemetry", "cpu", tags, Read));
}
BENCHMARK(BM_AuthorizeUnrestricted);

}  // namespace

BENCHMARK_MAIN();

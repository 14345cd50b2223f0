// Cost of choosing a display number as the registry grows.
#include <benchmark/benchmark.h>

#include "config/service_config.h"
#include "sessions/registry.h"

namespace dorlane {
namespace {

void fill_registry(int64_t sessions) {
  session_registry.clear();
  service_config = ServiceConfig{};
  service_config.session_max = 1000000;
  for (int32_t number = 1; number <= sessions; ++number) {
    SessionRecord record;
    record.user = "user" + std::to_string(number);
    record.number = number;
    record.pid = 100000 + number;
    session_registry.emplace("session-" + std::to_string(number), record);
  }
}

// The usual case: the search starts behind the last number handed out.
void BM_AllocateNext(benchmark::State& state) {
  fill_registry(state.range(0));
  for (auto _ : state) {
    service_config.next_number = static_cast<int32_t>(state.range(0)) + 1;
    benchmark::DoNotOptimize(allocate_display(0));
  }
  state.SetComplexityN(state.range(0));
}

// The worst case: after a wrap-around every registered number is skipped.
void BM_AllocateAfterWrap(benchmark::State& state) {
  fill_registry(state.range(0));
  for (auto _ : state) {
    service_config.next_number = 1;
    benchmark::DoNotOptimize(allocate_display(0));
  }
  state.SetComplexityN(state.range(0));
}

BENCHMARK(BM_AllocateNext)->RangeMultiplier(10)->Range(10, 10000)->Complexity();
BENCHMARK(BM_AllocateAfterWrap)->RangeMultiplier(10)->Range(10, 10000)->Complexity();

}  // namespace
}  // namespace dorlane

BENCHMARK_MAIN();

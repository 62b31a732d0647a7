// Cost of the offline store under EngineLock: one store (open, append, close) and one replay
// of a file of N records (open, sequential read, truncate, close), on real files.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "TMessageObject.h"
#include "TOfflineStore.h"
#include "TTempFolder.h"

namespace {

TMessageObject Chat(std::size_t contentBytes) {
  TMessageObject m;
  m.FromCode = "10001";
  m.ToCode = "10002";
  m.Content.assign(contentBytes, 'x');
  return m;
}

void BM_Store(benchmark::State& state) {
  TTempFolder folder("qel-store-bench");
  TOfflineStore store(folder.Path());
  TMessageObject m = Chat(static_cast<std::size_t>(state.range(0)));
  std::vector<std::unique_ptr<TMessageObject>> queue;
  std::int64_t stored = 0;
  for (auto _ : state) {
    if (!store.StoreOfflineMessage(m))
      state.SkipWithError("store failed");
    // Keep the file small so the figure is per store, not per file size.
    if (++stored % 4096 == 0) {
      state.PauseTiming();
      store.ReplayOfflineMessages("10002", queue);
      queue.clear();
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Store)->Arg(100)->Arg(4000);

void BM_Replay(benchmark::State& state) {
  TTempFolder folder("qel-store-bench");
  TOfflineStore store(folder.Path());
  TMessageObject m = Chat(100);
  std::vector<std::unique_ptr<TMessageObject>> queue;
  const auto records = state.range(0);
  for (auto _ : state) {
    state.PauseTiming();
    for (std::int64_t i = 0; i < records; ++i)
      store.StoreOfflineMessage(m);
    state.ResumeTiming();
    if (!store.ReplayOfflineMessages("10002", queue))
      state.SkipWithError("replay failed");
    state.PauseTiming();
    queue.clear();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * records);
}
BENCHMARK(BM_Replay)->Arg(1)->Arg(100)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();

// One pointer move and one key press through the input controller and the CoreGraphics sink into
// the virtual desktop: the path every "ptr" and "k" message takes.
#include <benchmark/benchmark.h>

#include "input/counters.h"
#include "input/mac.h"
#include "platform/coregraphics.h"
#include "platform/virtual_desktop.h"

namespace {

namespace cg = quillmar_platform::coregraphics;

void BM_MoveAbs(benchmark::State& state) {
    cg::virtual_desktop().reset();
    auto injector =
        quillmar_input::mac::new_injector(std::make_shared<quillmar_input::counters::Counts>());
    double x = 0;
    for (auto _ : state) {
        x = x >= 1 ? 0 : x + 0.001;
        auto r = injector->move_abs(1, x, 0.5);
        if (!r) state.SkipWithError("move_abs failed");
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MoveAbs);

// A press is the key's down and its up.
void BM_KeyPress(benchmark::State& state) {
    cg::virtual_desktop().reset();
    auto injector =
        quillmar_input::mac::new_injector(std::make_shared<quillmar_input::counters::Counts>());
    constexpr std::uint32_t KEY_A = 0x70004;
    for (auto _ : state) {
        auto down = injector->key(KEY_A, true, 0b1000);
        auto up = injector->key(KEY_A, false, 0b1000);
        if (!down || !up) state.SkipWithError("key failed");
        benchmark::DoNotOptimize(down);
        benchmark::DoNotOptimize(up);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KeyPress);

} // namespace

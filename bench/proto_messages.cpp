// Parsing and sanitising one data-channel message: the work done for every pointer move and key.
#include <benchmark/benchmark.h>

#include "proto/messages.h"
#include "proto/validate.h"

using namespace quillmar_proto;

static void PtrMove(benchmark::State& state) {
    const std::string text = R"({"t":"m","x":0.512345,"y":0.250125})";
    for (auto _ : state) {
        auto parsed = messages::parse_ptr(text);
        auto clean = validate::sanitize_ptr(std::move(*parsed));
        benchmark::DoNotOptimize(clean);
    }
}
BENCHMARK(PtrMove);

static void InputKey(benchmark::State& state) {
    const std::string text = R"({"t":"k","hid":458756,"d":true,"mods":9})";
    for (auto _ : state) {
        auto parsed = messages::parse_input(text);
        auto clean = validate::sanitize_input(std::move(*parsed));
        benchmark::DoNotOptimize(clean);
    }
}
BENCHMARK(InputKey);

static void InputText(benchmark::State& state) {
    const std::string text = R"({"t":"txt","s":"Hello, world! Gr\u00fc\u00dfe \ud83d\ude00"})";
    for (auto _ : state) {
        auto parsed = messages::parse_input(text);
        auto clean = validate::sanitize_input(std::move(*parsed));
        benchmark::DoNotOptimize(clean);
    }
}
BENCHMARK(InputText);

static void WsStart(benchmark::State& state) {
    const std::string text =
        R"({"t":"start","display":1,"maxW":1920,"maxH":1080,"fps":60,"kbps":8000})";
    for (auto _ : state) {
        auto parsed = messages::parse_ws_client(text);
        auto clean = validate::sanitize_ws_client(std::move(*parsed));
        benchmark::DoNotOptimize(clean);
    }
}
BENCHMARK(WsStart);

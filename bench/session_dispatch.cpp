// A data-channel message from its text to an event posted on the virtual desktop: parsing,
// sanitising, the permission check, the rate limit and the injector, as every "ptr" move and
// "input" key takes them.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include <fmt/format.h>

#include "bench/ratio_reporter.h"

#include "host/backend/mac.h"
#include "host/session/dispatch.h"
#include "host/state/sessions.h"
#include "platform/coregraphics.h"
#include "platform/virtual_desktop.h"
#include "proto/messages.h"
#include "proto/validate.h"

namespace {

namespace cg = quillmar_platform::coregraphics;
namespace sd = quillmar_host::session::dispatch;
using quillmar_proto::messages::common::Perm;
using quillmar_proto::messages::common::PermSet;

struct Bench {
    std::shared_ptr<quillmar_host::backend::Backend> backend =
        std::make_shared<quillmar_host::backend::mac::MacBackend>();
    // Each message 1 ms after the previous one keeps the bucket from ever running dry.
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
    sd::Dispatcher d;

    Bench()
        : d(sd::Dispatcher::Init{std::nullopt,
                                 "4b9a1f0e-3c55-4f0a-9d7e-2b8e6c1d0a11",
                                 "dev-1",
                                 backend,
                                 backend->new_injector({}),
                                 std::make_shared<quillmar_host::state::sessions::SessionPerms>(
                                     PermSet{Perm::View, Perm::Control}),
                                 {},
                                 1,
                                 nullptr,
                                 {}},
            now) {
        cg::virtual_desktop().reset();
    }
    std::size_t handle(sd::DataChannel ch, std::string_view text) {
        now += std::chrono::milliseconds(1);
        return d.handle(ch, text, now).size();
    }
};

void BM_PtrMove(benchmark::State& state) {
    Bench b;
    // A few distinct positions, formatted up front, so the cursor really moves.
    std::vector<std::string> msgs;
    for (int i = 0; i < 64; ++i)
        msgs.push_back(fmt::format(R"({{"t":"m","x":{},"y":0.5}})", i / 64.0));
    std::size_t i = 0;
    const auto before = cg::virtual_desktop().count(cg::EventType::MouseMoved);
    for (auto _ : state)
        benchmark::DoNotOptimize(b.handle(sd::DataChannel::Ptr, msgs[i++ & 63]));
    if (cg::virtual_desktop().count(cg::EventType::MouseMoved) - before !=
        static_cast<std::uint64_t>(state.iterations()))
        state.SkipWithError("a move did not reach the desktop");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PtrMove);

// A press is two messages: the key's down and its up.
void BM_InputKeyPress(benchmark::State& state) {
    Bench b;
    const auto before = cg::virtual_desktop().count(cg::EventType::KeyDown);
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            b.handle(sd::DataChannel::Input, R"({"t":"k","hid":458756,"d":true,"mods":8})"));
        benchmark::DoNotOptimize(
            b.handle(sd::DataChannel::Input, R"({"t":"k","hid":458756,"d":false,"mods":8})"));
    }
    if (cg::virtual_desktop().count(cg::EventType::KeyDown) - before !=
        static_cast<std::uint64_t>(state.iterations()))
        state.SkipWithError("a key did not reach the desktop");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InputKeyPress);

// The reference of the same run: parsing and sanitising the same messages alone.
void BM_PtrMove_ParseOnly(benchmark::State& state) {
    std::vector<std::string> msgs;
    for (int i = 0; i < 64; ++i)
        msgs.push_back(fmt::format(R"({{"t":"m","x":{},"y":0.5}})", i / 64.0));
    std::size_t i = 0;
    for (auto _ : state) {
        auto parsed = quillmar_proto::messages::parse_ptr(msgs[i++ & 63]);
        if (!parsed) state.SkipWithError("parse failed");
        auto clean = quillmar_proto::validate::sanitize_ptr(std::move(*parsed));
        benchmark::DoNotOptimize(clean);
    }
}
BENCHMARK(BM_PtrMove_ParseOnly);

void BM_InputKeyPress_ParseOnly(benchmark::State& state) {
    for (auto _ : state) {
        for (std::string_view text : {R"({"t":"k","hid":458756,"d":true,"mods":8})",
                                      R"({"t":"k","hid":458756,"d":false,"mods":8})"}) {
            auto parsed = quillmar_proto::messages::parse_input(text);
            if (!parsed) state.SkipWithError("parse failed");
            auto clean = quillmar_proto::validate::sanitize_input(std::move(*parsed));
            benchmark::DoNotOptimize(clean);
        }
    }
}
BENCHMARK(BM_InputKeyPress_ParseOnly);

} // namespace

// The end of the run: each path as a multiple of parsing and sanitising alone.
int main(int argc, char** argv) {
    return quillmar_bench::run_with_ratios(argc, argv, [](const auto& cpu, std::FILE* out) {
        for (const char* name : {"BM_PtrMove", "BM_InputKeyPress"}) {
            auto whole = cpu.find(name);
            auto parse = cpu.find(std::string(name) + "_ParseOnly");
            if (whole == cpu.end() || parse == cpu.end() || parse->second <= 0) continue;
            std::fprintf(out,
                         "%s: dispatched %.0f ns, parse + sanitise alone %.0f ns, ratio %.2f\n",
                         name, whole->second, parse->second, whole->second / parse->second);
        }
    });
}

#include "host/session/dispatch.h"

#include "base/log.h"
#include "base/overloaded.h"
#include "host/error.h"
#include "host/session/replies.h"
#include "host/util.h"
#include "proto/messages.h"
#include "proto/validate.h"

namespace quillmar_host::session::dispatch {

namespace {

constexpr std::string_view TARGET = "quillmar_host::session::dispatch";

namespace dc = quillmar_proto::messages::dc;
namespace host_msg = dc::ctl_host;
namespace types = quillmar_input::types;

using quillmar_base::overloaded;

// Buttons the injector knows: 0 left, 1 right, 2 middle.
constexpr std::uint8_t BUTTON_COUNT = 3;

std::vector<Action> one(Action a) {
    std::vector<Action> v;
    v.push_back(std::move(a));
    return v;
}

Action send(CtlHostMsg m) {
    return action::Send{std::move(m)};
}

Action denied(std::string_view of, Perm perm) {
    return send(host_msg::Denied{std::string(of), perm});
}

// The text of a parse or limit failure, as the invalid kind of the host error.
template <class E> HostError invalid(const E& e) {
    return HostError::invalid(fmt::format("{}", e));
}

// The permission each "ctl" request needs and the "of" of its refusal; none for an unknown "t".
struct CtlRule {
    std::optional<Perm> perm;
    std::string_view of;
};

CtlRule rule(const dc::CtlClientMsg& m) {
    namespace c = dc::ctl_client;
    return std::visit(overloaded{
                          [](const c::Clip&) {
                              return CtlRule{Perm::Clipboard, "clip"};
                          },
                          [](const c::ClipGet&) {
                              return CtlRule{Perm::Clipboard, "clipGet"};
                          },
                          [](const c::Apps&) {
                              return CtlRule{Perm::Control, "apps"};
                          },
                          [](const c::Launch&) {
                              return CtlRule{Perm::Control, "launch"};
                          },
                          [](const c::Power&) {
                              return CtlRule{Perm::Power, "power"};
                          },
                          [](const c::Unlock&) {
                              return CtlRule{Perm::Unlock, "unlock"};
                          },
                          [](const c::SetStream&) {
                              return CtlRule{Perm::View, "setStream"};
                          },
                          [](const c::Keyframe&) {
                              return CtlRule{Perm::View, "keyframe"};
                          },
                          [](const c::Shortcut&) {
                              return CtlRule{Perm::Control, "shortcut"};
                          },
                          [](const c::Unknown&) {
                              return CtlRule{std::nullopt, {}};
                          },
                      },
                      m);
}

} // namespace

CtlHostMsg result(std::string_view of, std::optional<std::string_view> code) {
    host_msg::Result r{std::string(of), !code.has_value(), std::nullopt};
    if (code) r.code = std::string(*code);
    return r;
}

Dispatcher::Dispatcher(Init init, Instant now)
    : device_key_(std::move(init.device_key)), session_(std::move(init.session)),
      device_id_(std::move(init.device_id)), input_bucket_(INPUT_RATE, INPUT_BURST, now),
      ctl_bucket_(CTL_RATE, CTL_BURST, now), backend_(std::move(init.backend)),
      injector_(std::move(init.injector)), perms_(std::move(init.perms)),
      replay_check_(std::move(init.replay_check)), display_(init.display),
      clipboard_(init.clipboard ? std::move(init.clipboard) : std::make_shared<ClipboardMark>()),
      unix_now_(init.unix_now ? std::move(init.unix_now) : std::function(util::now_unix)) {}

std::vector<Action> Dispatcher::handle(DataChannel channel, std::string_view text, Instant now) {
    if (channel == DataChannel::Ctl) return handle_ctl(text, now);
    return handle_pointer_or_input(channel, text, now);
}

std::vector<Action> Dispatcher::handle_pointer_or_input(DataChannel channel, std::string_view text,
                                                        Instant now) {
    if (!has(Perm::Control)) {
        if (denied_sent_) return {};
        denied_sent_ = true;
        return one(denied(quillmar_rtc::channels::label(channel), Perm::Control));
    }
    if (!input_bucket_.take(now)) return {};

    auto ignored = [&](const HostError& e) {
        QLOG_DEBUG(TARGET, "input message ignored", {"error", e});
    };
    auto malformed = [&](const HostError& e) {
        ++malformed_;
        ignored(e);
        return std::vector<Action>{};
    };
    quillmar_input::error::InputResult<> posted;
    if (channel == DataChannel::Ptr) {
        auto parsed = quillmar_proto::messages::parse_ptr(text);
        if (!parsed) return malformed(invalid(parsed.error()));
        auto msg = quillmar_proto::validate::sanitize_ptr(std::move(*parsed));
        if (!msg) return malformed(invalid(msg.error()));
        posted = std::visit(
            overloaded{
                [&](const dc::ptr::Move& m) { return injector_->move_abs(display_, m.x, m.y); },
                [&](const dc::ptr::Rel& m) { return injector_->move_rel(m.dx, m.dy); },
                [](const dc::ptr::Unknown&) { return quillmar_input::error::InputResult<>(); },
            },
            *msg);
    } else {
        auto parsed = quillmar_proto::messages::parse_input(text);
        if (!parsed) return malformed(invalid(parsed.error()));
        auto msg = quillmar_proto::validate::sanitize_input(std::move(*parsed));
        if (!msg) return malformed(invalid(msg.error()));
        using R = quillmar_input::error::InputResult<>;
        namespace in = dc::input;
        posted = std::visit(
            overloaded{
                [&](const in::Button& m) {
                    if (m.button >= BUTTON_COUNT) return R();
                    return injector_->button(static_cast<types::Button>(m.button), m.down);
                },
                [&](const in::Click& m) {
                    if (m.button >= BUTTON_COUNT) return R();
                    return injector_->click(static_cast<types::Button>(m.button), m.count);
                },
                [&](const in::Scroll& m) {
                    return injector_->scroll(types::ScrollArgs{m.dx, m.dy, m.phase, m.unit});
                },
                [&](const in::Key& m) { return injector_->key(m.hid, m.down, m.mods); },
                [&](const in::Text& m) { return injector_->type_text(m.text); },
                [&](const in::ReleaseAll&) { return injector_->release_all(); },
                [&](const in::AppSwitch& m) {
                    if (m.op == dc::AppSwitchOp::Unknown) return R();
                    return injector_->app_switch(m.op);
                },
                [](const in::Unknown&) { return R(); },
            },
            *msg);
    }
    if (!posted) ignored(HostError(posted.error()));
    return {};
}

std::vector<Action> Dispatcher::handle_ctl(std::string_view text, Instant now) {
    auto parsed = quillmar_proto::messages::parse_ctl_client(text);
    std::optional<dc::CtlClientMsg> msg;
    if (parsed) {
        auto clean = quillmar_proto::validate::sanitize_ctl(std::move(*parsed));
        if (clean) msg = std::move(*clean);
    }
    if (!msg) {
        ++malformed_;
        QLOG_DEBUG(TARGET, "malformed ctl message ignored");
        return {};
    }

    const CtlRule r = rule(*msg);
    if (r.perm && !has(*r.perm)) return one(denied(r.of, *r.perm));
    if (!ctl_bucket_.take(now)) return {};

    namespace c = dc::ctl_client;
    return std::visit(
        overloaded{
            [&](const c::Clip& m) {
                auto count =
                    clipboard_->record_write([&] { return backend_->clipboard_set(m.text); });
                if (!count) {
                    QLOG_WARN(TARGET, "clipboard write failed", {"error", count.error()});
                    return one(send(result("clip", "failed")));
                }
                std::vector<Action> out;
                out.push_back(action::ClipboardSeen{*count});
                out.push_back(send(result("clip")));
                return out;
            },
            [&](const c::ClipGet&) {
                auto text = backend_->clipboard_get();
                if (!text) return one(send(result("clipGet", "empty")));
                return one(send(replies::fit_clip(*text)));
            },
            [&](const c::Apps&) {
                std::vector<quillmar_proto::messages::common::AppEntry> installed_entries;
                for (const auto& a : installed())
                    installed_entries.push_back({a.id, a.name});
                return one(send(
                    replies::fit_apps(backend_->running_apps(), std::move(installed_entries))));
            },
            [&](const c::Launch& m) {
                const bool valid = quillmar_proto::validate::is_valid_bundle_id(m.id);
                bool ok = false;
                if (valid) {
                    auto list = installed(); // the backend gets a copy of the cache
                    ok = backend_->launch(list, m.id).has_value();
                }
                std::vector<Action> out;
                out.push_back(action::Launch{valid ? m.id : std::string("<invalid>"), ok});
                if (!ok) out.push_back(send(result("launch", "not_installed")));
                return out;
            },
            [&](const c::Power& m) { return privileged(privileged::request::Power{m.action}); },
            [&](const c::Unlock& m) {
                return privileged(privileged::request::Unlock{m.ts, m.sig});
            },
            [&](const c::SetStream& m) {
                return one(action::SetStream{m.display, m.fps, m.kbps, m.max_w, m.max_h});
            },
            [&](const c::Keyframe&) { return one(action::Keyframe{}); },
            [&](const c::Shortcut& m) {
                if (auto posted = injector_->shortcut(m.shortcut); !posted)
                    QLOG_DEBUG(TARGET, "shortcut failed", {"error", HostError(posted.error())});
                return std::vector<Action>{};
            },
            [](const c::Unknown&) { return std::vector<Action>{}; },
        },
        *msg);
}

std::vector<Action> Dispatcher::privileged(const PrivilegedRequest& req) {
    const privileged::PrivilegedCtx ctx{*perms_, session_, device_id_, replay_check_, device_key_};
    const auto of = privileged::name(req);
    return std::visit(
        overloaded{
            [&](const privileged::verdict::Denied& d) { return one(denied(of, d.perm)); },
            [&](const privileged::verdict::Refused&) { return one(send(result(of, "denied"))); },
            [](const privileged::verdict::Power& p) { return one(action::Power{p.action}); },
            [](const privileged::verdict::Unlock&) { return one(action::Unlock{}); },
        },
        privileged::decide(req, ctx, unix_now_()));
}

const std::vector<AppInfo>& Dispatcher::installed() {
    if (!installed_) installed_ = backend_->installed_apps();
    return *installed_;
}

} // namespace quillmar_host::session::dispatch

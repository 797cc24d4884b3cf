/*
 * Derives a channel name from the data folder, claims that channel for the first client and
 * answers the requests that later starts send over it. Requests arrive on the channel's thread,
 * where answer() replies at once and queues the work; carry_out() then does it in this object's
 * thread. Because the channel can be claimed before the window exists, a close that comes too
 * early is kept until set_actions() supplies its callback.
 */
#include "app/session/single_instance.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <cstdint>
#include <cstdio>

namespace wvl {

std::string instance_channel_for(const std::optional<std::filesystem::path>& chosen_data_dir) {
    if (!chosen_data_dir) return platform::instance_channel_name({});
    // FNV-1a of the folder's absolute path: a mark, not a secret.
    std::error_code ignored;
    // Normalised so that spellings such as /a/./b and /a/b give one mark; symbolic links are not
    // resolved.
    const std::u8string path = std::filesystem::absolute(*chosen_data_dir, ignored).lexically_normal().u8string();
    std::uint64_t hash = 14695981039346656037ull;
    for (char8_t c : path) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    // Sixteen hex digits for 64 bits, plus the terminating null.
    char mark[17];
    std::snprintf(mark, sizeof mark, "%016llx", static_cast<unsigned long long>(hash));
    return platform::instance_channel_name(mark);
}

SingleInstance::SingleInstance(std::string name) : _name(std::move(name)) {}

SingleInstance::~SingleInstance() = default;

SingleInstance::Start SingleInstance::claim() {
    auto result =
        platform::InstanceChannel::listen(_name, [this](std::string_view request) { return answer(request); });
    switch (result.claim) {
        case platform::InstanceChannel::Claim::listening: _channel = std::move(result.channel); return Start::first;
        case platform::InstanceChannel::Claim::taken: return Start::already_running;
        case platform::InstanceChannel::Claim::failed: break;
    }
    _error = result.error;
    return Start::unguarded;
}

bool SingleInstance::show_running() const {
    // An "ok" means the request was queued, not that the panel is already out.
    return platform::ask_instance(_name, "show", std::chrono::seconds(5)) == std::optional<std::string>("ok");
}

// On the channel's thread: what needs the window goes to the GUI thread.
std::string SingleInstance::answer(std::string_view request) {
    if (request == "pid") return std::to_string(platform::current_process_id());
    if (request != "show" && request != "close") return "?";
    const bool close = request == "close";
    // Posted to this object: a request still queued when it goes is dropped with it.
    QMetaObject::invokeMethod(
        this, [this, close] { carry_out(close); }, Qt::QueuedConnection);
    return "ok";
}

void SingleInstance::carry_out(bool close) {
    // Only a close is remembered; a show with no callback yet is dropped.
    if (close && !_actions.close) {
        _close_pending = true;
        return;
    }
    const auto& action = close ? _actions.close : _actions.show_panel;
    if (action) action();
}

void SingleInstance::set_actions(Actions actions) {
    _actions = std::move(actions);
    if (_close_pending && _actions.close) {
        // Cleared before the call so the kept close runs once.
        _close_pending = false;
        _actions.close();
    }
}

}  // namespace wvl

#include "app/session/alerts.h"

#include <algorithm>
#include <thread>

#include "core/log.h"

namespace wvl {

std::vector<platform::Tone> tone_pattern(bool critical) {
    if (!critical) return {{1200, 150}, {900, 150}};
    std::vector<platform::Tone> tones;
    for (int i = 0; i < 5; ++i) {
        tones.push_back({1800, 120});
        tones.push_back({700, 120});
    }
    return tones;
}

std::string alert_sentence(const std::string& title, const std::string& message) {
    return "Atenção. " + title + ". " + message + ".";
}

namespace {

std::string without_quotes(std::string text) {
    std::erase_if(text, [](char c) { return c == '\'' || c == '"'; });
    return text;
}

}  // namespace

void speak(platform::AlertOutput& output, const std::string& text) {
    if (auto error = output.start_speech(without_quotes(text))) log("Falha na voz: " + *error);
}

void play_alert_sound(platform::AlertOutput& output, bool critical, const std::string& title,
                      const std::string& message) {
    // The output may start the synthesiser while the tones play, so the
    // speech follows them at once.
    if (auto error = output.play_alert(tone_pattern(critical), without_quotes(alert_sentence(title, message))))
        log("Falha na voz: " + *error);
}

void start_alert_sound(std::shared_ptr<platform::AlertOutput> output, bool critical, std::string title,
                       std::string message) {
    // A daemon thread: nothing joins it, and it touches only its own copies
    // and the thread-safe log.
    std::thread([output = std::move(output), critical, title = std::move(title), message = std::move(message)] {
        try {
            play_alert_sound(*output, critical, title, message);
        } catch (...) {
        }
    }).detach();
}

bool LagAlertSpacing::allow(const std::string& name, double now_seconds) {
    auto it = _last_lag_alert.find(name);
    double last = it == _last_lag_alert.end() ? 0.0 : it->second;
    if (now_seconds - last <= 15.0) return false;
    _last_lag_alert[name] = now_seconds;
    return true;
}

}  // namespace wvl

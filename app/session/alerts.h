#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/session/platform/alert_output.h"

namespace wvl {

// Ten alternating tones for a lost member, two for a lagging one.
std::vector<platform::Tone> tone_pattern(bool critical);

// "Atenção. {title}. {message}." with apostrophes and double quotes removed.
std::string alert_sentence(const std::string& title, const std::string& message);

// The sound thread's work: the tones back to back, then the spoken sentence.
// Tones that cannot be played end the alert's sound at once; a synthesiser
// that cannot be started is logged and leaves the tones alone.
void play_alert_sound(platform::AlertOutput& output, bool critical, const std::string& title,
                      const std::string& message);

// Starts the synthesiser without waiting; a failed start is logged.
void speak(platform::AlertOutput& output, const std::string& text);

// Runs play_alert_sound on its own detached thread; the output is shared so it
// outlives the window when the program ends mid-alert.
void start_alert_sound(std::shared_ptr<platform::AlertOutput> output, bool critical, std::string title,
                       std::string message);

// Keeps a lagging member from alerting more often than every 15 seconds.
class LagAlertSpacing {
public:
    // True (and the time remembered) when the alert for `name` may go out at
    // `now_seconds` (wall clock).
    bool allow(const std::string& name, double now_seconds);
    void clear() { _last_lag_alert.clear(); }
    const std::map<std::string, double>& last_lag_alert() const { return _last_lag_alert; }

private:
    std::map<std::string, double> _last_lag_alert;
};

}  // namespace wvl

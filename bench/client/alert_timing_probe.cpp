// Plays the "Testar alarme" alert through the system's real sound output and
// prints, in wall-clock seconds, when the alert began, when the tones were
// handed back and when the speech process was started. alert_timing.sh
// records what was actually heard and lines the two up.

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <memory>
#include <thread>

#include "app/alerts.h"
#include "app/platform/alert_output.h"

namespace {

double wall_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The system output, with the moment the speech starts noted.
class TimedOutput : public wvl::platform::AlertOutput {
public:
    explicit TimedOutput(std::shared_ptr<wvl::platform::AlertOutput> inner) : _inner(std::move(inner)) {}
    bool play_tone(const wvl::platform::Tone& tone) override { return _inner->play_tone(tone); }
    bool play_tones(const std::vector<wvl::platform::Tone>& tones) override {
        const bool played = _inner->play_tones(tones);
        std::printf("tones_returned %.6f %s\n", wall_seconds(), played ? "played" : "unplayable");
        return played;
    }
    std::optional<std::string> start_speech(const std::string& text) override {
        std::printf("speech_started %.6f\n", wall_seconds());
        return _inner->start_speech(text);
    }

private:
    std::shared_ptr<wvl::platform::AlertOutput> _inner;
};

}  // namespace

int main(int argc, char** argv) {
    const int linger_seconds = argc > 1 ? std::atoi(argv[1]) : 6;  // the speech is heard meanwhile
    TimedOutput output(wvl::platform::system_alert_output());
    std::printf("alert %.6f\n", wall_seconds());
    wvl::play_alert_sound(output, true, "TESTE DO ALARME", "Sistema funcionando.");
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(linger_seconds));
    return 0;
}

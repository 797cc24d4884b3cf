#pragma once

// The platform's sound, speech and file viewer. The alerts reach them through
// AlertOutput so tests can record what would have been played and spoken.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wvl::platform {

struct Tone {
    int frequency_hz = 0;
    int duration_ms = 0;
    bool operator==(const Tone&) const = default;
};

class AlertOutput {
public:
    virtual ~AlertOutput() = default;
    // Plays one tone and returns when it has ended; false when the system
    // cannot play it.
    virtual bool play_tone(const Tone& tone) = 0;
    // Plays the tones back to back and returns when the last has ended;
    // false when the system cannot play them. One by one unless the system
    // can take the whole pattern at once.
    virtual bool play_tones(const std::vector<Tone>& tones) {
        for (const auto& tone : tones)
            if (!play_tone(tone)) return false;
        return true;
    }
    // Starts the synthesiser speaking the text and returns without waiting;
    // the error text when the process cannot be started.
    virtual std::optional<std::string> start_speech(const std::string& text) = 0;
};

// An output that synthesises each pattern as one block of samples, so the
// sound system starts one stream per alert and never pauses between tones.
class SampledAlertOutput : public AlertOutput {
public:
    static constexpr int kRate = 44100;
    bool play_tone(const Tone& tone) override { return play_tones({tone}); }
    bool play_tones(const std::vector<Tone>& tones) override;
    std::optional<std::string> start_speech(const std::string& text) override;

protected:
    // Plays 16-bit mono samples at kRate and returns when they have been
    // heard; false when the system cannot play them.
    virtual bool play_samples(const std::vector<std::int16_t>& samples) = 0;
};

// The tones back to back as 16-bit mono samples at `rate`; each tone fades in
// and out over 5 ms so the joins do not click.
std::vector<std::int16_t> tone_samples(const std::vector<Tone>& tones, int rate);

// Windows: Beep and PowerShell's System.Speech. Linux: a generated sine through
// PulseAudio (ALSA when no sound server answers) and espeak-ng's pt-br voice.
std::shared_ptr<AlertOutput> system_alert_output();

// Starts a program with the given arguments (no shell), hands it `input` on
// standard input, and returns without waiting; the child is reaped in the
// background. Returns the error text when it cannot be started.
std::optional<std::string> spawn_with_input(const std::vector<std::string>& argv, std::string_view input);

// The synthesiser's command line; the text always goes on standard input.
std::vector<std::string> speech_command();

// Shows a text file in the desktop's viewer without waiting (notepad on
// Windows, the desktop's opener elsewhere). False when nothing could start.
bool open_text_file(const std::filesystem::path& path);

}  // namespace wvl::platform

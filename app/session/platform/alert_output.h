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
    // One alert's sound: the tones, then the sentence spoken. Nothing is
    // spoken when the tones cannot be played. Returns the error text when the
    // synthesiser cannot be started (the tones play all the same).
    virtual std::optional<std::string> play_alert(const std::vector<Tone>& tones, const std::string& sentence) {
        if (!play_tones(tones)) return std::nullopt;
        return start_speech(sentence);
    }
};

// One stream of 16-bit mono samples to the sound system.
class SampleStream {
public:
    virtual ~SampleStream() = default;
    // Queues the samples and returns once the system has taken them, which
    // with a short buffer is shortly before they are heard; false on failure.
    virtual bool write(const std::vector<std::int16_t>& samples) = 0;
    // Returns when everything written has been heard.
    virtual bool drain() = 0;
};

// A program's standard output as it arrives.
class ProgramOutput {
public:
    // Ends the program if it is still running.
    virtual ~ProgramOutput() = default;
    // Appends what the program has written since the last call, waiting up
    // to `timeout_ms` for something; false at the end of its output or when
    // nothing came in time.
    virtual bool read(std::string& into, int timeout_ms) = 0;
};

// An output that synthesises each alert as samples: the tones, and the
// speech as the synthesiser writes it (a WAV stream), go out as one stream,
// so the speech follows the last tone at once. The synthesiser is started
// when the alert starts and gets ready while the tones play.
class SampledAlertOutput : public AlertOutput {
public:
    static constexpr int kRate = 44100;
    // How long the synthesiser may take to start speaking, counted from the
    // alert's start, and then between two pieces of its output.
    static constexpr int kFirstSpeechMs = 10'000;
    static constexpr int kSpeechPauseMs = 5'000;

    // `synthesiser` reads the sentence on standard input and writes WAV on
    // standard output; empty: speech_samples_command().
    explicit SampledAlertOutput(std::vector<std::string> synthesiser = {});

    bool play_tone(const Tone& tone) override { return play_tones({tone}); }
    bool play_tones(const std::vector<Tone>& tones) override;
    // Speaks the sentence alone, in a stream of its own.
    std::optional<std::string> start_speech(const std::string& text) override;
    std::optional<std::string> play_alert(const std::vector<Tone>& tones, const std::string& sentence) override;

protected:
    // A new stream to the sound system; null when the system cannot play.
    virtual std::unique_ptr<SampleStream> open_stream() = 0;

private:
    std::vector<std::string> _synthesiser;
};

// The tones back to back as 16-bit mono samples at `rate`; each tone fades in
// and out over 5 ms so the joins do not click.
std::vector<std::int16_t> tone_samples(const std::vector<Tone>& tones, int rate);

// Reads 16-bit PCM WAV as it arrives, header first, and hands back its first
// channel resampled to the given rate. The stream's sizes are not trusted: a
// synthesiser writing to a pipe cannot know them in advance.
class WavStreamReader {
public:
    explicit WavStreamReader(int rate) : _rate(rate) {}
    // The samples that the new bytes complete.
    std::vector<std::int16_t> feed(std::string_view bytes);
    // Set once the bytes cannot be WAV of that kind; nothing more comes out.
    bool failed() const { return _failed; }

private:
    bool parse_header();
    int _rate;
    std::string _pending;  // header bytes, or an odd byte of a sample
    bool _in_data = false, _failed = false;
    int _source_rate = 0, _channels = 0;
    std::vector<std::int16_t> _source;  // the whole first channel so far
    std::size_t _next_out = 0;          // index of the next resampled sample
};

// Windows: Beep and PowerShell's System.Speech. Linux: the generated tones and
// espeak-ng's pt-br voice in one stream through PulseAudio (ALSA when no
// sound server answers).
std::shared_ptr<AlertOutput> system_alert_output();

// Starts a program with the given arguments (no shell), hands it `input` on
// standard input, and returns without waiting; the child is reaped in the
// background. Returns the error text when it cannot be started.
std::optional<std::string> spawn_with_input(const std::vector<std::string>& argv, std::string_view input);

// The synthesiser's command line; the text always goes on standard input.
std::vector<std::string> speech_command();
// The synthesiser's command line that writes the speech as WAV to standard
// output instead of playing it; empty where the system speaks only through a
// process of its own (Windows).
std::vector<std::string> speech_samples_command();

// Starts a program as spawn_with_input does, with its standard output on a
// pipe to this process; or the error text when it cannot be started.
std::unique_ptr<ProgramOutput> start_reading(const std::vector<std::string>& argv, std::string_view input,
                                             std::string& error);

// Shows a text file in the desktop's viewer without waiting (notepad on
// Windows, the desktop's opener elsewhere). False when nothing could start.
bool open_text_file(const std::filesystem::path& path);

}  // namespace wvl::platform

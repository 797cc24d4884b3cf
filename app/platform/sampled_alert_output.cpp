/*
 * Renders a tone pattern into one block of samples for the subclass's play_samples(), and hands
 * speech to the platform's synthesiser process.
 */
#include "app/platform/alert_output.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace wvl::platform {

std::vector<std::int16_t> tone_samples(const std::vector<Tone>& tones, int rate) {
    std::vector<std::int16_t> samples;
    for (const auto& tone : tones) {
        // A negative duration counts as zero and adds no samples; 100 ms at 44100 Hz gives 4410.
        const size_t count = static_cast<size_t>(rate) * static_cast<size_t>(std::max(tone.duration_ms, 0)) / 1000;
        // 44100 / 200 gives a fade of 220 samples. Half the tone is the limit, so the fades never
        // overlap, and a zero ramp is never divided by.
        const size_t ramp = std::min<size_t>(count / 2, static_cast<size_t>(rate) / 200);
        samples.reserve(samples.size() + count);
        for (size_t i = 0; i < count; ++i) {
            double envelope = 1.0;
            if (i < ramp) envelope = static_cast<double>(i) / ramp;
            else if (count - i < ramp) envelope = static_cast<double>(count - i) / ramp;
            samples.push_back(static_cast<std::int16_t>(
                12000.0 * envelope *
                std::sin(2.0 * std::numbers::pi * tone.frequency_hz * static_cast<double>(i) / rate)));
        }
    }
    return samples;
}

bool SampledAlertOutput::play_tones(const std::vector<Tone>& tones) {
    return play_samples(tone_samples(tones, kRate));
}

std::optional<std::string> SampledAlertOutput::start_speech(const std::string& text) {
    return spawn_with_input(speech_command(), text);
}

}  // namespace wvl::platform

/*
 * Turns an alert, a few tones and a spoken sentence, into one run of 16-bit samples on a single
 * output stream. Tones are computed here; speech arrives from a synthesiser process as a WAV byte
 * stream, which the reader parses, reduces to one channel and resamples to the output rate as the
 * pieces come in. The reader keeps its state between calls, so its input may be cut at any byte. A
 * failed header is final: later bytes are ignored, and callers tell failure from "no samples yet"
 * by asking failed().
 */
#include "app/session/platform/alert_output.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numbers>

namespace wvl::platform {

std::vector<std::int16_t> tone_samples(const std::vector<Tone>& tones, int rate) {
    std::vector<std::int16_t> samples;
    for (const auto& tone : tones) {
        const size_t count = static_cast<size_t>(rate) * static_cast<size_t>(std::max(tone.duration_ms, 0)) / 1000;
        // The fade at each end avoids clicks. It lasts 5 ms, or half of a shorter tone: at rate
        // 8000, 100 ms gives 800 samples and a ramp of 40. With a ramp of 0 neither division below
        // is reached.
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

namespace {

// The caller must have checked that at + width lies inside bytes. Going through unsigned char
// keeps a byte such as 0xFF from sign-extending over the higher ones.
std::uint32_t little_endian(const std::string& bytes, size_t at, size_t width) {
    std::uint32_t value = 0;
    for (size_t i = 0; i < width; ++i)
        value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    return value;
}

// Below this a sample is the synthesiser's lead-in silence, not speech.
constexpr int kQuiet = 300;

}  // namespace

// Nothing is erased until the data chunk is found, so each call walks the chunks again from the
// start. False means either "more bytes needed" or, with _failed set, "give up".
bool WavStreamReader::parse_header() {
    constexpr size_t kMostHeader = 1 << 16;
    if (_pending.size() < 12) return false;
    if (_pending.compare(0, 4, "RIFF") != 0 || _pending.compare(8, 4, "WAVE") != 0) {
        _failed = true;
        return false;
    }
    for (size_t at = 12;;) {
        if (_pending.size() < at + 8) break;
        const std::string id = _pending.substr(at, 4);
        const std::uint32_t size = little_endian(_pending, at + 4, 4);
        // Tested before the size limit, and its size is ignored: samples run until the stream
        // ends, however long the chunk claims to be.
        if (id == "data") {
            if (_channels == 0) {  // samples of an unknown kind
                _failed = true;
                return false;
            }
            _pending.erase(0, at + 8);
            _in_data = true;
            return true;
        }
        if (size > kMostHeader) {
            _failed = true;
            return false;
        }
        if (_pending.size() < at + 8 + size) break;
        if (id == "fmt ") {
            const auto format = size >= 16 ? little_endian(_pending, at + 8, 2) : 0;
            _channels = static_cast<int>(little_endian(_pending, at + 10, 2));
            _source_rate = static_cast<int>(little_endian(_pending, at + 12, 4));
            const auto bits = little_endian(_pending, at + 22, 2);
            if (format != 1 || bits != 16 || _channels < 1 || _source_rate < 1000 || _source_rate > 192000) {
                _failed = true;
                return false;
            }
        }
        // Chunks are padded to even length: a size of 5 advances 8 + 5 + 1 = 14 bytes.
        at += 8 + size + (size & 1);
    }
    if (_pending.size() > kMostHeader) _failed = true;
    return false;
}

std::vector<std::int16_t> WavStreamReader::feed(std::string_view bytes) {
    std::vector<std::int16_t> out;
    if (_failed) return out;
    _pending.append(bytes);
    if (!_in_data && !parse_header()) return out;
    const size_t frame = 2 * static_cast<size_t>(_channels);
    const size_t frames = _pending.size() / frame;
    // Only the first channel of each frame is kept.
    for (size_t f = 0; f < frames; ++f)
        _source.push_back(static_cast<std::int16_t>(little_endian(_pending, f * frame, 2)));
    // A frame cut by the end of this piece stays for the next call.
    _pending.erase(0, frames * frame);
    // Linear interpolation between the source samples on either side.
    for (;;) {
        // The position is derived from the output count each time, so rounding never accumulates.
        // From 22050 to 44100, output 3 gives 66150: source index 1, fraction 0.5. Indexes count
        // from the start of the stream, so _source must keep its earlier samples.
        const std::uint64_t scaled = static_cast<std::uint64_t>(_next_out) * static_cast<std::uint64_t>(_source_rate);
        const size_t i = static_cast<size_t>(scaled / static_cast<std::uint64_t>(_rate));
        // Interpolation needs the following sample too, so the newest one waits for more input.
        if (i + 1 >= _source.size()) break;
        const double f = static_cast<double>(scaled % static_cast<std::uint64_t>(_rate)) / _rate;
        out.push_back(static_cast<std::int16_t>(std::lround(_source[i] * (1.0 - f) + _source[i + 1] * f)));
        ++_next_out;
    }
    return out;
}

SampledAlertOutput::SampledAlertOutput(std::vector<std::string> synthesiser)
    : _synthesiser(synthesiser.empty() ? speech_samples_command() : std::move(synthesiser)) {}

bool SampledAlertOutput::play_tones(const std::vector<Tone>& tones) {
    auto stream = open_stream();
    return stream && stream->write(tone_samples(tones, kRate)) && stream->drain();
}

std::optional<std::string> SampledAlertOutput::start_speech(const std::string& text) {
    return spawn_with_input(speech_command(), text);
}

std::optional<std::string> SampledAlertOutput::play_alert(const std::vector<Tone>& tones, const std::string& sentence) {
    // With no command that yields samples, the base class handles the alert.
    if (_synthesiser.empty()) return AlertOutput::play_alert(tones, sentence);
    using Clock = std::chrono::steady_clock;
    const auto started = Clock::now();
    // The synthesiser starts first, so that its start-up runs while the
    // tones play; it writes into its pipe until the tones have gone out.
    std::string error;
    std::unique_ptr<ProgramOutput> speech = start_reading(_synthesiser, sentence, error);
    auto stream = open_stream();
    if (!stream || !stream->write(tone_samples(tones, kRate))) return std::nullopt;  // the speech ends with it
    if (speech) {
        WavStreamReader wav(kRate);
        bool speaking = false;
        std::string bytes;
        for (;;) {
            // The first wait counts from the synthesiser's start, so time spent on the tones is
            // deducted: after 700 ms, kFirstSpeechMs - 700 remain. The clamp at 0 matters because
            // poll takes a negative timeout as forever.
            const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
            const int timeout =
                speaking ? kSpeechPauseMs : static_cast<int>(std::max<long long>(kFirstSpeechMs - waited, 0));
            // read appends, so old bytes would otherwise be fed twice.
            bytes.clear();
            // End of output, timeout and failure all land here; what was already written is still
            // drained below.
            if (!speech->read(bytes, timeout)) break;
            std::vector<std::int16_t> samples = wav.feed(bytes);
            if (wav.failed()) break;
            if (!speaking) {
                // The lead-in silence would be heard as a pause after the tones.
                auto loud = std::find_if(samples.begin(), samples.end(),
                                         [](std::int16_t s) { return std::abs(int{s}) > kQuiet; });
                // A wholly quiet piece is erased and speaking stays false, so the first-speech
                // deadline keeps running. Later pauses are left in.
                samples.erase(samples.begin(), loud);
                speaking = !samples.empty();
            }
            if (!samples.empty() && !stream->write(samples)) break;
        }
    }
    stream->drain();
    // A synthesiser that could not start is reported only after the tones have played.
    return speech ? std::nullopt : std::optional<std::string>(error);
}

}  // namespace wvl::platform

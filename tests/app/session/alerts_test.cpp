#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/session/alerts.h"
#include "core/paths.h"
#include "core/platform/system.h"
#include "tests/support/temp_dir.h"

namespace wvl {
namespace {

using platform::Tone;

// Records what the platform would have played and spoken.
class RecordingOutput : public platform::AlertOutput {
public:
    int fail_at_tone = -1;  // index of the tone that cannot be played
    std::optional<std::string> speech_error;
    std::vector<Tone> tones;
    std::vector<std::string> spoken;

    bool play_tone(const Tone& tone) override {
        if (static_cast<int>(tones.size()) == fail_at_tone) return false;
        tones.push_back(tone);
        return true;
    }
    std::optional<std::string> start_speech(const std::string& text) override {
        spoken.push_back(text);
        return speech_error;
    }
};

TEST(Alerts, CriticalPlaysTenTonesThenSpeaks) {
    RecordingOutput out;
    play_alert_sound(out, true, "Zé d'Ávila", "Sem sinal há 3000 ms");
    ASSERT_EQ(out.tones.size(), 10u);
    for (size_t i = 0; i < 10; ++i) EXPECT_EQ(out.tones[i], (i % 2 ? Tone{700, 120} : Tone{1800, 120}));
    ASSERT_EQ(out.spoken.size(), 1u);
    EXPECT_EQ(out.spoken[0], "Atenção. Zé dÁvila. Sem sinal há 3000 ms.");
}

TEST(Alerts, WarningPlaysTwoTonesAndKeepsTheFinalStop) {
    RecordingOutput out;
    play_alert_sound(out, false, "\"Ana\"", "Sistema funcionando.");
    EXPECT_EQ(out.tones, (std::vector<Tone>{{1200, 150}, {900, 150}}));
    EXPECT_EQ(out.spoken, std::vector<std::string>{"Atenção. Ana. Sistema funcionando.."});
}

TEST(Alerts, ToneThatCannotPlayEndsTheSound) {
    RecordingOutput out;
    out.fail_at_tone = 3;
    play_alert_sound(out, true, "Ana", "x");
    EXPECT_EQ(out.tones.size(), 3u);
    EXPECT_TRUE(out.spoken.empty());
}

TEST(Alerts, FailedSpeechStartIsLogged) {
    RecordingOutput out;
    out.speech_error = "No such file or directory";
    play_alert_sound(out, false, "Ana", "x");
    std::string log = test::read_bytes(places().log_path);
    const std::string line = " | Falha na voz: No such file or directory" + std::string(platform::line_ending());
    EXPECT_NE(log.find(line), std::string::npos) << log;
}

TEST(Alerts, MissingSynthesiserIsAnError) {
    EXPECT_TRUE(platform::spawn_with_input({"warvel-no-such-program"}, "x").has_value());
}

// The lines of this process's mappings that name one of the libraries.
std::vector<std::string> mapped(std::initializer_list<const char*> libraries) {
    std::vector<std::string> found;
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);)
        for (const char* name : libraries)
            if (line.find(name) != std::string::npos) found.push_back(line);
    return found;
}

// The sound libraries never load into the client: the system's output plays
// each tone through the sound player (or has it refused at once: no sound
// server, no device), and the client maps none of them before or after.
TEST(SystemSound, TheClientMapsNoSoundLibraryBeforeOrAfterATone) {
    if (!std::filesystem::exists("/proc/self/maps")) GTEST_SKIP() << "no /proc here";
    ASSERT_EQ(mapped({"libpulse", "libasound", "libsndfile"}), std::vector<std::string>{});
    const auto output = platform::system_alert_output();
    for (int i = 0; i < 2; ++i) {
        output->play_tone(Tone{880, 20});
        EXPECT_EQ(mapped({"libasound"}), std::vector<std::string>{}) << "after tone " << i;
    }
}

// The real sampled output with the sound system replaced: each stream it
// opens is recorded as the samples the system would have been handed.
class StreamRecorder : public platform::SampledAlertOutput {
public:
    explicit StreamRecorder(std::vector<std::string> synthesiser) : SampledAlertOutput(std::move(synthesiser)) {}
    bool playable = true;
    std::vector<std::vector<int16_t>> streams;
    int drains = 0;

protected:
    class Stream : public platform::SampleStream {
    public:
        Stream(StreamRecorder& owner, size_t index) : _owner(owner), _index(index) {}
        bool write(const std::vector<int16_t>& samples) override {
            auto& into = _owner.streams[_index];
            into.insert(into.end(), samples.begin(), samples.end());
            return true;
        }
        bool drain() override {
            ++_owner.drains;
            return true;
        }

    private:
        StreamRecorder& _owner;
        size_t _index;
    };
    std::unique_ptr<platform::SampleStream> open_stream() override {
        if (!playable) return nullptr;
        streams.emplace_back();
        return std::make_unique<Stream>(*this, streams.size() - 1);
    }
};

constexpr int kRate = platform::SampledAlertOutput::kRate;

size_t tone_sample_count(const std::vector<Tone>& tones) {
    size_t count = 0;
    for (const auto& tone : tones) count += static_cast<size_t>(kRate) * tone.duration_ms / 1000;
    return count;
}

// 16-bit mono WAV with the sizes a streaming synthesiser writes (unknown,
// all ones), as espeak-ng --stdout does.
std::string streamed_wav(const std::vector<int16_t>& samples, int rate) {
    auto le = [](uint32_t v, int width) {
        std::string out;
        for (int i = 0; i < width; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
        return out;
    };
    std::string wav = "RIFF" + le(0x7fffffff, 4) + "WAVEfmt " + le(16, 4) + le(1, 2) + le(1, 2) +
                      le(static_cast<uint32_t>(rate), 4) + le(static_cast<uint32_t>(rate) * 2, 4) + le(2, 2) +
                      le(16, 2) + "data" + le(0x7fffffff, 4);
    for (int16_t s : samples) wav += le(static_cast<uint16_t>(s), 2);
    return wav;
}

// A stand-in voice at 22,050 Hz: 80 ms of lead-in silence, 0.6 s of a
// 300 Hz hum, 50 ms of silence.
std::vector<int16_t> stand_in_voice() {
    std::vector<int16_t> samples(22050 * 80 / 1000, 0);
    for (int i = 0; i < 22050 * 600 / 1000; ++i)
        samples.push_back(static_cast<int16_t>(8000 * std::sin(2 * 3.14159265358979 * 300 * i / 22050.0)));
    samples.resize(samples.size() + 22050 * 50 / 1000, 0);
    return samples;
}

// Each pattern reaches the sound system as one block: the tones back to back,
// each of its own frequency and length, no silence between them.
TEST(AlertSamples, PatternIsOneBlockOfAdjacentTones) {
    constexpr int rate = kRate;
    for (bool critical : {true, false}) {
        SCOPED_TRACE(critical ? "critical" : "warning");
        StreamRecorder out({"true"});  // a synthesiser that says nothing
        play_alert_sound(out, critical, "Ana", "x");
        ASSERT_EQ(out.streams.size(), 1u);
        EXPECT_EQ(out.drains, 1);
        const auto& samples = out.streams[0];
        const auto tones = tone_pattern(critical);
        ASSERT_EQ(samples.size(), tone_sample_count(tones));

        size_t start = 0;
        for (size_t t = 0; t < tones.size(); ++t) {
            const size_t count = static_cast<size_t>(rate) * tones[t].duration_ms / 1000;
            // Frequency from the sign changes inside the tone.
            int crossings = 0;
            for (size_t i = start + 1; i < start + count; ++i)
                if ((samples[i - 1] < 0) != (samples[i] < 0)) ++crossings;
            const double hz = crossings / 2.0 / (tones[t].duration_ms / 1000.0);
            EXPECT_NEAR(hz, tones[t].frequency_hz, tones[t].frequency_hz * 0.02) << "tone " << t;
            // Loud from just after its fade-in to just before its fade-out.
            const size_t ramp = rate / 200;
            for (size_t window = start + ramp; window + rate / 1000 <= start + count - ramp; window += rate / 1000) {
                int peak = 0;
                for (size_t i = window; i < window + rate / 1000; ++i) peak = std::max(peak, std::abs(int{samples[i]}));
                ASSERT_GT(peak, 10000) << "tone " << t << " quiet at sample " << window;
            }
            start += count;
        }
        // No gap anywhere: the longest run of near silence is where a
        // fade-out meets the next fade-in, under two milliseconds.
        size_t run = 0, longest = 0;
        for (int16_t s : samples) {
            run = std::abs(int{s}) < 1000 ? run + 1 : 0;
            longest = std::max(longest, run);
        }
        EXPECT_LT(longest, static_cast<size_t>(rate / 500)) << "samples of near silence in a row";
    }
}

// The speech goes into the tones' own stream, right behind the last tone:
// one stream, one drain, and no more than 50 ms from the end of the tones to
// the first sound of the voice. The synthesiser gets the sentence on its
// standard input. A synthesiser that is missing or writes no WAV leaves the
// tones alone.
TEST(AlertSamples, SpeechFollowsTheTonesInTheSameStream) {
    // The stand-in synthesisers are shell commands.
    if (std::system("sh -c true") != 0) GTEST_SKIP() << "no POSIX shell here";
    test::TempDir dir;
    const std::string voice = (dir / "voice.wav").string(), heard = (dir / "sentence.txt").string();
    test::write_bytes(voice, streamed_wav(stand_in_voice(), 22050));
    const std::vector<std::string> stand_in{"sh", "-c", "cat > \"$0\"; cat \"$1\"", heard, voice};
    const bool have_espeak = std::system("command -v espeak-ng > /dev/null 2>&1") == 0;

    struct Case {
        const char* name;
        bool critical;
        std::vector<std::string> synthesiser;
        double least_speech_seconds;  // 0: no speech expected
        bool start_fails;
    };
    const std::vector<Case> cases{
        {"stand-in, critical", true, stand_in, 0.55, false},
        {"stand-in, warning", false, stand_in, 0.55, false},
        {"espeak-ng, critical", true, platform::speech_samples_command(), 1.0, false},
        {"espeak-ng, warning", false, platform::speech_samples_command(), 1.0, false},
        {"missing synthesiser", true, {"warvel-no-such-program"}, 0, true},
        {"output that is not WAV", true, {"sh", "-c", "cat > /dev/null; echo nonsense"}, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.synthesiser.front() == "espeak-ng" && !have_espeak) {
            std::printf("espeak-ng not installed: row \"%s\" left out\n", c.name);
            continue;
        }
        std::filesystem::remove(heard);
        std::filesystem::remove(places().log_path);
        StreamRecorder out(c.synthesiser);
        play_alert_sound(out, c.critical, "Zé d'Ávila", "Sem sinal há 3000 ms");
        ASSERT_EQ(out.streams.size(), 1u);
        EXPECT_EQ(out.drains, 1);
        const auto& samples = out.streams[0];
        const auto tones = platform::tone_samples(tone_pattern(c.critical), kRate);
        ASSERT_GE(samples.size(), tones.size());
        EXPECT_TRUE(std::equal(tones.begin(), tones.end(), samples.begin())) << "the stream starts with the tones";

        const std::string log = test::read_bytes(places().log_path);
        EXPECT_EQ(log.find("Falha na voz: ") != std::string::npos, c.start_fails) << log;
        if (c.least_speech_seconds == 0) {
            EXPECT_EQ(samples.size(), tones.size()) << "nothing after the tones";
            continue;
        }
        auto first_loud = std::find_if(samples.begin() + static_cast<std::ptrdiff_t>(tones.size()), samples.end(),
                                       [](int16_t s) { return std::abs(int{s}) > 1000; });
        ASSERT_NE(first_loud, samples.end()) << "no speech after the tones";
        const double gap =
            static_cast<double>(first_loud - samples.begin() - static_cast<std::ptrdiff_t>(tones.size())) / kRate;
        EXPECT_LE(gap, 0.05) << "silence between the last tone and the speech";
        const double speech = static_cast<double>(samples.end() - first_loud) / kRate;
        EXPECT_GE(speech, c.least_speech_seconds);
        if (c.synthesiser == stand_in) {
            EXPECT_EQ(test::read_bytes(heard), "Atenção. Zé dÁvila. Sem sinal há 3000 ms.");
            // Resampled to the stream's rate, the hum keeps its pitch.
            int crossings = 0;
            const auto end = first_loud + kRate * 590 / 1000;
            for (auto it = first_loud + 1; it < end; ++it)
                if ((*(it - 1) < 0) != (*it < 0)) ++crossings;
            EXPECT_NEAR(crossings / 2.0 / 0.59, 300, 6);
        }
    }
}

// Bytes may arrive in pieces of any size; the samples are the same. Streams
// that are not 16-bit PCM WAV give no samples at all.
TEST(AlertSamples, WavStreamReaderTakesAnyPiecesAndRefusesOtherStreams) {
    const std::string wav = streamed_wav(stand_in_voice(), 22050);
    platform::WavStreamReader whole(kRate);
    const auto expected = whole.feed(wav);
    EXPECT_NEAR(static_cast<double>(expected.size()), stand_in_voice().size() * 2.0, 2.0);
    for (size_t piece : {1u, 3u, 45u, 4096u}) {
        platform::WavStreamReader reader(kRate);
        std::vector<int16_t> got;
        for (size_t at = 0; at < wav.size(); at += piece) {
            auto samples = reader.feed(std::string_view(wav).substr(at, piece));
            got.insert(got.end(), samples.begin(), samples.end());
        }
        EXPECT_EQ(got, expected) << "pieces of " << piece;
    }
    std::string eight_bit = wav;
    eight_bit[34] = 8;
    std::string data_first = wav;
    data_first.replace(12, 4, "data");
    for (const std::string& bad : {std::string("nonsense and more nonsense"), eight_bit, data_first}) {
        platform::WavStreamReader reader(kRate);
        EXPECT_TRUE(reader.feed(bad).empty());
        EXPECT_TRUE(reader.failed());
    }
}

TEST(AlertSamples, BlockThatCannotPlaySkipsTheSpeech) {
    test::TempDir dir;
    const auto heard = dir / "sentence.txt";
    StreamRecorder out({"sh", "-c", "sleep 0.2; cat > \"$0\"", heard.string()});
    out.playable = false;
    play_alert_sound(out, true, "Ana", "x");
    EXPECT_TRUE(out.streams.empty());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(std::filesystem::exists(heard)) << "the synthesiser was ended with the alert";
}

TEST(LagAlertSpacing, FifteenSecondsPerName) {
    LagAlertSpacing spacing;
    EXPECT_TRUE(spacing.allow("Ana", 1000.0));
    EXPECT_FALSE(spacing.allow("Ana", 1010.0));
    EXPECT_FALSE(spacing.allow("Ana", 1015.0));
    EXPECT_TRUE(spacing.allow("Bia", 1001.0));  // other names are independent
    EXPECT_TRUE(spacing.allow("Ana", 1015.5));  // measured from the last alert that went out
    EXPECT_FALSE(spacing.allow("Ana", 1020.0));
    spacing.clear();
    EXPECT_TRUE(spacing.allow("Ana", 1021.0));  // sign-in or a party change starts afresh
}

// The real synthesiser speaks the sentence into a WAV file.
TEST(Speech, EspeakSpeaksPortugueseFromStandardInput) {
    if (platform::speech_command().front() != "espeak-ng") GTEST_SKIP() << "this system speaks another way";
    test::TempDir dir;
    auto wav = dir / "fala.wav";
    auto command = platform::speech_command();
    command.insert(command.end(), {"-w", wav.string()});
    ASSERT_FALSE(platform::spawn_with_input(command, alert_sentence("Ana", "Sem sinal há 3000 ms")).has_value());
    // espeak-ng fills in the RIFF size when it finishes.
    std::string bytes;
    for (int i = 0; i < 300; ++i) {
        bytes = test::read_bytes(wav);
        if (bytes.size() > 44) {
            uint32_t riff = 0;
            std::memcpy(&riff, bytes.data() + 4, 4);
            if (riff + 8 == bytes.size()) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_GT(bytes.size(), 44u);
    uint32_t rate = 0;
    std::memcpy(&rate, bytes.data() + 24, 4);
    uint16_t bits = 0;
    std::memcpy(&bits, bytes.data() + 34, 2);
    double seconds = static_cast<double>(bytes.size() - 44) / (rate * bits / 8);
    EXPECT_GT(seconds, 1.0) << "a sentence of several words lasts over a second";
    // Speech, not silence: some samples are loud.
    int loud = 0;
    for (size_t i = 44; i + 1 < bytes.size(); i += 2) {
        int16_t s;
        std::memcpy(&s, bytes.data() + i, 2);
        if (std::abs(s) > 3000) ++loud;
    }
    EXPECT_GT(loud, 1000);
}

}  // namespace
}  // namespace wvl

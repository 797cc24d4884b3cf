#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>

#include "app/alerts.h"
#include "core/paths.h"
#include "tests/support/temp_dir.h"

namespace wvl {
namespace {

using platform::Tone;

// Records what the platform would have played and spoken.
class RecordingOutput : public platform::AlertOutput {
public:
    int fail_at_tone = -1;                  // index of the tone that cannot be played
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
    EXPECT_NE(log.find(" | Falha na voz: No such file or directory\n"), std::string::npos) << log;
}

TEST(Alerts, MissingSynthesiserIsAnError) {
    EXPECT_TRUE(platform::spawn_with_input({"warvel-no-such-program"}, "x").has_value());
}

// A synthesiser that exits before reading its sentence (a missing voice, a
// broken install) leaves the client running, even where nothing at start
// ignored SIGPIPE. The text is larger than a pipe holds, so the write is
// still under way when the child has gone.
TEST(AlertsDeathTest, ChildThatExitsAtOnceDoesNotEndTheProgram) {
    EXPECT_EXIT(
        {
            std::signal(SIGPIPE, SIG_DFL);
            const std::string sentence(4 << 20, 'a');
            if (platform::spawn_with_input({"sh", "-c", "exit 0"}, sentence)) std::_Exit(3);
            std::this_thread::sleep_for(std::chrono::seconds(1));
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// Records the blocks of samples the sound system would be handed.
class SampleRecorder : public platform::SampledAlertOutput {
public:
    std::vector<std::vector<int16_t>> blocks;
    std::vector<std::string> order;  // "tones" and "speech" as they happened

    std::optional<std::string> start_speech(const std::string&) override {
        order.push_back("speech");
        return std::nullopt;
    }

protected:
    bool play_samples(const std::vector<int16_t>& samples) override {
        blocks.push_back(samples);
        order.push_back("tones");
        return true;
    }
};

// Each pattern reaches the sound system as one block: the tones back to back,
// each of its own frequency and length, no silence between them, and the
// speech only after the block has been played.
TEST(AlertSamples, PatternIsOneBlockOfAdjacentTones) {
    constexpr int rate = platform::SampledAlertOutput::kRate;
    for (bool critical : {true, false}) {
        SCOPED_TRACE(critical ? "critical" : "warning");
        SampleRecorder out;
        play_alert_sound(out, critical, "Ana", "x");
        ASSERT_EQ(out.blocks.size(), 1u);
        EXPECT_EQ(out.order, (std::vector<std::string>{"tones", "speech"}));
        const auto& samples = out.blocks[0];
        const auto tones = tone_pattern(critical);
        size_t expected_size = 0;
        for (const auto& tone : tones) expected_size += static_cast<size_t>(rate) * tone.duration_ms / 1000;
        ASSERT_EQ(samples.size(), expected_size);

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

TEST(AlertSamples, BlockThatCannotPlaySkipsTheSpeech) {
    class Unplayable : public SampleRecorder {
    protected:
        bool play_samples(const std::vector<int16_t>&) override { return false; }
    } out;
    play_alert_sound(out, true, "Ana", "x");
    EXPECT_TRUE(out.order.empty());
}

TEST(LagAlertSpacing, FifteenSecondsPerName) {
    LagAlertSpacing spacing;
    EXPECT_TRUE(spacing.allow("Ana", 1000.0));
    EXPECT_FALSE(spacing.allow("Ana", 1010.0));
    EXPECT_FALSE(spacing.allow("Ana", 1015.0));
    EXPECT_TRUE(spacing.allow("Bia", 1001.0));   // other names are independent
    EXPECT_TRUE(spacing.allow("Ana", 1015.5));   // measured from the last alert that went out
    EXPECT_FALSE(spacing.allow("Ana", 1020.0));
    spacing.clear();
    EXPECT_TRUE(spacing.allow("Ana", 1021.0));   // sign-in or a party change starts afresh
}

// The real synthesiser speaks the sentence into a WAV file.
TEST(Speech, EspeakSpeaksPortugueseFromStandardInput) {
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

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "app/session/platform/sound_player.h"
#include "tests/support/temp_dir.h"

namespace wvl {
namespace {

namespace fs = std::filesystem;

// A stand-in player: a shell script that notes its process and its argument
// beside itself, then does what the test says.
fs::path stand_in_player(const test::TempDir& dir, const std::string& body) {
    const fs::path script = dir / "player";
    std::ofstream(script) << "#!/bin/sh\necho $$ > \"$0.pid\"\necho \"$1\" > \"$0.rate\"\n" << body << "\n";
    fs::permissions(script, fs::perms::owner_all);
    return script;
}

bool process_is_gone(const fs::path& pid_file) {
    pid_t pid = 0;
    std::ifstream(pid_file) >> pid;
    return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH;
}

// What the player's loop hands its stream.
class RecordingStream : public platform::SampleStream {
public:
    bool write(const std::vector<std::int16_t>& samples) override {
        played.insert(played.end(), samples.begin(), samples.end());
        ++writes;
        return true;
    }
    bool drain() override {
        drained = true;
        return true;
    }
    std::vector<std::int16_t> played;
    int writes = 0;
    bool drained = false;
};

// The player plays exactly the samples it reads, however the pipe splits
// them: a byte left over from one read joins the next.
TEST(SoundPlayer, ThePlayerPlaysEverySampleHoweverItsInputIsSplit) {
    const std::vector<std::int16_t> samples{1, -2, 0x1234, -32768, 32767, 258, -259, 0};
    std::string bytes(samples.size() * sizeof(std::int16_t), '\0');
    std::memcpy(bytes.data(), samples.data(), bytes.size());
    struct Split {
        const char* name;
        std::vector<std::size_t> reads;  // the last one repeats until the input ends
    };
    for (const Split& split :
         {Split{"whole", {bytes.size()}}, Split{"a byte at a time", {1}}, Split{"three bytes at a time", {3}},
          Split{"odd then even", {1, 2, 5, 4, 3}}, Split{"all but the last byte", {bytes.size() - 1, 1}}}) {
        std::size_t offset = 0, turn = 0;
        auto read_input = [&](char* buffer, std::size_t size) -> long {
            const std::size_t want = split.reads[std::min(turn++, split.reads.size() - 1)];
            const std::size_t n = std::min({want, size, bytes.size() - offset});
            std::memcpy(buffer, bytes.data() + offset, n);
            offset += n;
            return static_cast<long>(n);
        };
        RecordingStream stream;
        EXPECT_EQ(platform::play_input(read_input, stream), 0) << split.name;
        EXPECT_EQ(stream.played, samples) << split.name;
        EXPECT_TRUE(stream.drained) << split.name;
    }
}

// The samples reach the player as they were written, in order; the drain
// returns once the player has heard its input end and has exited.
TEST(SoundPlayer, AStreamHandsThePlayerEverySampleAndDrainsOnceItHasExited) {
    test::TempDir dir;
    const fs::path player = stand_in_player(dir, "printf 1\ncat > \"$0.heard\"\nsleep 0.2\ntouch \"$0.ended\"\nexit 0");
    auto stream = platform::open_player_stream(player, 44100);
    ASSERT_TRUE(stream);
    const std::vector<std::int16_t> tones{0, 1200, -1200, 32767, -32768}, speech(70'000, 300);
    ASSERT_TRUE(stream->write(tones));
    ASSERT_TRUE(stream->write(speech));  // more than a pipe holds
    ASSERT_TRUE(stream->drain());
    EXPECT_TRUE(fs::exists(dir / "player.ended"));
    EXPECT_EQ(test::read_bytes(dir / "player.rate"), "44100\n");
    std::vector<std::int16_t> all(tones);
    all.insert(all.end(), speech.begin(), speech.end());
    const std::string heard = test::read_bytes(dir / "player.heard");
    ASSERT_EQ(heard.size(), all.size() * sizeof(std::int16_t));
    EXPECT_EQ(std::memcmp(heard.data(), all.data(), heard.size()), 0);
}

// A player that cannot play, goes away or fails costs the alert its sound,
// never the client: no stream, or a write or drain that says so, and no
// player left running.
TEST(SoundPlayer, APlayerThatCannotPlayOrFailsIsReportedAndStopped) {
    struct Case {
        const char* name;
        const char* body;
        bool opens;
        bool writes;  // a block larger than a pipe holds
    };
    const Case cases[] = {
        {"exits without a word (no sound system)", "exit 1", false, false},
        {"answers something else", "printf 0\ncat > /dev/null", false, false},
        {"never answers", "exec sleep 30", false, false},
        {"goes half-way through the samples", "printf 1\nhead -c 1000 > /dev/null\nexit 0", true, false},
        {"fails at the end", "printf 1\ncat > /dev/null\nexit 3", true, true},
    };
    // Whatever the program does with SIGPIPE, a player that went is an error
    // code: here the signal would end the test program.
    const auto previous = std::signal(SIGPIPE, SIG_DFL);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const fs::path player = stand_in_player(dir, c.body);
        auto stream = platform::open_player_stream(player, 44100, 500);
        ASSERT_EQ(stream != nullptr, c.opens);
        if (stream) {
            EXPECT_EQ(stream->write(std::vector<std::int16_t>(1 << 20, 100)), c.writes);
            EXPECT_FALSE(stream->drain());
        }
        EXPECT_TRUE(process_is_gone(dir / "player.pid"));
    }
    EXPECT_FALSE(platform::open_player_stream("/nonexistent/warvel-sound", 44100));
    std::signal(SIGPIPE, previous);
}

// An alert given up half-way (the sound thread dropping its stream) stops
// the player at once rather than letting it play on.
TEST(SoundPlayer, ADroppedStreamStopsItsPlayer) {
    test::TempDir dir;
    const fs::path player = stand_in_player(dir, "printf 1\nsleep 1\ntouch \"$0.played-on\"");
    auto stream = platform::open_player_stream(player, 44100);
    ASSERT_TRUE(stream);
    stream.reset();
    EXPECT_TRUE(process_is_gone(dir / "player.pid"));
    EXPECT_FALSE(fs::exists(dir / "player.played-on"));
}

}  // namespace
}  // namespace wvl

#pragma once

// The sound player: a small program of its own ("warvel-sound") that the
// client starts for each alert on Linux. It plays what it reads on standard
// input through PulseAudio (ALSA where no sound server answers), so the sound
// libraries and the codecs they pull in never load into the client.
//
// It is started with the sample rate as its one argument. Once the sound
// system has taken its stream it writes SOUND_PLAYER_READY to standard
// output; then it plays 16-bit mono samples in this machine's byte order as
// they arrive and, at the end of its input, exits once they have been heard.
// A player that cannot play exits without a word.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>

#include "app/session/platform/alert_output.h"

namespace wvl::platform {

inline constexpr char SOUND_PLAYER_READY = '1';
// How long a player may take to open its stream.
inline constexpr int SOUND_PLAYER_READY_MS = 5'000;

// The installed player: beside the program (the build tree, Windows-like
// layouts), or in its private library folder (bin/../lib/warvel).
std::filesystem::path sound_player_program();

// A stream into a new player; null when it cannot be started or says nothing
// within `ready_ms`. Its drain returns once the player has played everything
// and exited; dropping it undrained stops the player.
std::unique_ptr<SampleStream> open_player_stream(const std::filesystem::path& program, int rate,
                                                 int ready_ms = SOUND_PLAYER_READY_MS);

// The sound system's own stream, opened in this process; null when neither
// PulseAudio nor ALSA can play.
std::unique_ptr<SampleStream> open_system_stream(int rate);

// Reads up to `size` bytes into `buffer`: how many, 0 at the end of the
// input, negative on a failure.
using ReadInput = std::function<long(char* buffer, std::size_t size)>;
// The player's loop: every whole sample goes to `stream` as soon as it is
// read, a byte left over from one read joins the next, and at the end of the
// input the stream is drained. 0 once everything read has been heard, 3 when
// the stream fails.
int play_input(const ReadInput& read_input, SampleStream& stream);

// The player's whole run; 0 once everything it read has been heard.
int run_sound_player(int argc, char** argv);

}  // namespace wvl::platform

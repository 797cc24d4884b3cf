#include "app/session/platform/alert_output.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>
#include <thread>

#include "app/session/platform/sound_player.h"
#include "core/platform/posix_process.h"
#include "core/platform/system.h"

namespace wvl::platform {

namespace {

// Starts argv (looked up on PATH) without a shell: a pipe on its standard
// input (the writing end comes back in *input), its standard output on a
// pipe whose reading end goes to *output (or the null device when output is
// null). The child inherits nothing else of this process.
std::optional<std::string> start_child(const std::vector<std::string>& argv, int* input, int* output, pid_t& pid) {
    int in_fds[2] = {-1, -1};
    int out_fds[2] = {-1, -1};
    const auto close_all = [&] {
        for (int fd : {in_fds[0], in_fds[1], out_fds[0], out_fds[1]})
            if (fd >= 0) ::close(fd);
    };
    if (!make_pipe(in_fds) || (output && !make_pipe(out_fds))) {
        const int error = errno;
        close_all();
        return std::string(std::strerror(error));
    }
    const Spawned child = spawn_child(argv, in_fds[0], output ? out_fds[1] : -1, SpawnOptions{.search_path = true});
    if (child.error) {
        close_all();
        return child.error;
    }
    pid = child.pid;
    ::close(in_fds[0]);
    *input = in_fds[1];
    if (output) {
        ::close(out_fds[1]);
        *output = out_fds[0];
    }
    return std::nullopt;
}

// Waits for the child to end; its exit code, or -1 when a signal ended it.
int reap(pid_t pid) {
    const std::optional<int> status = wait_child(pid);
    return status ? exit_code(*status) : -1;
}

// The samples go to the player through a pipe, which holds the tones while
// the speech is read: the two still reach the sound system back to back.
class PlayerStream : public SampleStream {
public:
    PlayerStream(pid_t pid, int input) : _pid(pid), _input(input) {}
    ~PlayerStream() override {
        if (_input < 0) return;
        ::close(_input);
        ::kill(_pid, SIGKILL);  // an alert given up half-way stops at once
        reap(_pid);
    }
    bool write(const std::vector<int16_t>& samples) override {
        _failed = _failed || _input < 0 ||
                  !write_all(_input, reinterpret_cast<const char*>(samples.data()), samples.size() * sizeof(int16_t));
        return !_failed;
    }
    bool drain() override {
        if (_input < 0) return false;
        ::close(_input);  // the end of the samples: the player drains and exits
        _input = -1;
        return reap(_pid) == 0 && !_failed;
    }

private:
    pid_t _pid;
    int _input;
    bool _failed = false;
};

// Each alert goes out as one stream through a player of its own.
class LinuxAlertOutput : public SampledAlertOutput {
public:
    explicit LinuxAlertOutput(std::filesystem::path player) : _player(std::move(player)) {}

protected:
    std::unique_ptr<SampleStream> open_stream() override { return open_player_stream(_player, kRate); }

private:
    std::filesystem::path _player;
};

// Starts argv as start_child does and hands it `input` on standard input
// from a thread, which reaps the child too when `reap_child` is set.
std::optional<std::string> spawn(const std::vector<std::string>& argv, std::string_view input, int* output,
                                 bool reap_child, pid_t& pid) {
    int fd = -1;
    if (auto failed = start_child(argv, &fd, output, pid)) return failed;
    // The text is data on standard input, never part of a command line.
    std::thread([pid, reap_child, fd, data = std::string(input)] {
        write_all(fd, data.data(), data.size());  // a child that ends before reading is no error here
        ::close(fd);
        if (reap_child) reap(pid);
    }).detach();
    return std::nullopt;
}

class PipeOutput : public ProgramOutput {
public:
    PipeOutput(pid_t pid, int fd) : _pid(pid), _fd(fd) {}
    ~PipeOutput() override {
        ::close(_fd);
        if (!_ended) ::kill(_pid, SIGKILL);  // not wanted any more, or stuck
        // Reaped aside: a child that closed its output may still be ending.
        std::thread([pid = _pid] { reap(pid); }).detach();
    }
    bool read(std::string& into, int timeout_ms) override {
        if (_ended) return false;
        pollfd ready{_fd, POLLIN, 0};
        int polled = 0;
        while ((polled = ::poll(&ready, 1, timeout_ms)) < 0 && errno == EINTR) {
        }
        if (polled <= 0) return false;
        char buffer[65536];
        ssize_t n = 0;
        while ((n = ::read(_fd, buffer, sizeof buffer)) < 0 && errno == EINTR) {
        }
        if (n <= 0) {
            _ended = n == 0;
            return false;
        }
        into.append(buffer, static_cast<size_t>(n));
        return true;
    }

private:
    pid_t _pid;
    int _fd;
    bool _ended = false;
};

}  // namespace

std::shared_ptr<AlertOutput> system_alert_output() {
    return std::make_shared<LinuxAlertOutput>(sound_player_program());
}

std::filesystem::path sound_player_program() {
    const std::filesystem::path folder = executable_path().parent_path();
    const std::filesystem::path beside = folder / "warvel-sound";
    const std::filesystem::path installed = folder.parent_path() / "lib" / "warvel" / "warvel-sound";
    std::error_code ec;
    return std::filesystem::exists(beside, ec) || !std::filesystem::exists(installed, ec) ? beside : installed;
}

std::unique_ptr<SampleStream> open_player_stream(const std::filesystem::path& program, int rate, int ready_ms) {
    pid_t pid = 0;
    int input = -1;
    int output = -1;
    if (start_child({program.string(), std::to_string(rate)}, &input, &output, pid)) return nullptr;
    auto stream = std::make_unique<PlayerStream>(pid, input);
    // The player says when the sound system has taken its stream; until then
    // nothing is written, so a player that cannot play costs no samples.
    pollfd ready{output, POLLIN, 0};
    int polled = 0;
    while ((polled = ::poll(&ready, 1, ready_ms)) < 0 && errno == EINTR) {
    }
    char word = 0;
    const bool playing = polled > 0 && ::read(output, &word, 1) == 1 && word == SOUND_PLAYER_READY;
    ::close(output);
    if (!playing) return nullptr;  // stopped and reaped with the stream
    return stream;
}

std::vector<std::string> speech_command() { return {"espeak-ng", "--stdin", "-v", "pt-br", "-s", "190", "-a", "150"}; }

std::vector<std::string> speech_samples_command() {
    auto command = speech_command();
    command.emplace_back("--stdout");
    return command;
}

std::optional<std::string> spawn_with_input(const std::vector<std::string>& argv, std::string_view input) {
    pid_t pid = 0;
    return spawn(argv, input, nullptr, true, pid);
}

std::unique_ptr<ProgramOutput> start_reading(const std::vector<std::string>& argv, std::string_view input,
                                             std::string& error) {
    pid_t pid = 0;
    int fd = -1;
    if (auto failed = spawn(argv, input, &fd, false, pid)) {
        error = *failed;
        return nullptr;
    }
    return std::make_unique<PipeOutput>(pid, fd);
}

bool open_text_file(const std::filesystem::path& path) {
    return !spawn_with_input({"xdg-open", path.string()}, {}).has_value();
}

}  // namespace wvl::platform

#include "app/session/platform/alert_output.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>
#include <thread>

#include "app/session/platform/sound_player.h"
#include "core/platform/system.h"

extern char** environ;

namespace wvl::platform {

namespace {

// Writes everything unless the reader has gone. A reader that went costs
// EPIPE, never SIGPIPE, whatever the program did with the signal at start:
// the signal is thread-directed, so it is blocked here for this writer alone
// and taken back if the write raised it.
bool write_all(int fd, const char* data, size_t size) {
    sigset_t pipe_signal, before;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &before);
    bool written = true;
    for (size_t done = 0; done < size;) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            written = false;
            if (errno == EPIPE && !sigismember(&before, SIGPIPE)) {
                const timespec now{};
                ::sigtimedwait(&pipe_signal, nullptr, &now);
            }
            break;
        }
        done += static_cast<size_t>(n);
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return written;
}

// Starts argv without a shell: a pipe on its standard input (the writing end
// comes back in *input), its standard output on a pipe whose reading end
// goes to *output (or /dev/null when output is null), standard error to
// /dev/null. The ends kept here are closed in any other child.
std::optional<std::string> start_child(const std::vector<std::string>& argv, int* input, int* output, pid_t& pid) {
    int in_fds[2] = {-1, -1};
    int out_fds[2] = {-1, -1};
    const auto close_all = [&] {
        for (int fd : {in_fds[0], in_fds[1], out_fds[0], out_fds[1]})
            if (fd >= 0) ::close(fd);
    };
    if (::pipe2(in_fds, O_CLOEXEC) != 0 || (output && ::pipe2(out_fds, O_CLOEXEC) != 0)) {
        const int error = errno;
        close_all();
        return std::string(std::strerror(error));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_fds[0], STDIN_FILENO);
    if (output) posix_spawn_file_actions_adddup2(&actions, out_fds[1], STDOUT_FILENO);
    else posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        close_all();
        return std::string(std::strerror(rc));
    }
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
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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
    command.push_back("--stdout");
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

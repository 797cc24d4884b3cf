#include "app/session/platform/alert_output.h"

#include <alsa/asoundlib.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pulse/simple.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>
#include <thread>

extern char** environ;

namespace wvl::platform {

namespace {

// A short target buffer: with the server's default of two seconds a stream
// waits to fill it before playing, and the drain after a short pattern then
// waits for seconds of silence. 50 ms starts the tones at once, and a write
// returns just before its samples are heard, so the speech read after the
// tones is queued before they run out.
constexpr pa_usec_t kPulseBufferUs = 50'000;
constexpr unsigned kAlsaLatencyUs = 50'000;

// The sound libraries are loaded for each alert and let go when its stream
// closes: a client that sounds no alert never maps them (with PulseAudio's
// codecs they weigh a couple of megabytes), and ALSA goes again after each
// alert. PulseAudio's libraries are built to stay once loaded.
class Library {
public:
    explicit Library(const char* file) : _handle(::dlopen(file, RTLD_NOW | RTLD_LOCAL)) {}
    ~Library() {
        if (_handle) ::dlclose(_handle);
    }
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
    explicit operator bool() const { return _handle != nullptr; }
    template <typename F>
    bool bind(const char* name, F*& into) const {
        into = reinterpret_cast<F*>(::dlsym(_handle, name));
        return into != nullptr;
    }

private:
    void* _handle;
};

struct PulseLibrary {
    Library library{"libpulse-simple.so.0"};
    decltype(&pa_simple_new) simple_new = nullptr;
    decltype(&pa_simple_free) simple_free = nullptr;
    decltype(&pa_simple_write) simple_write = nullptr;
    decltype(&pa_simple_drain) simple_drain = nullptr;

    bool loaded() {
        return library && library.bind("pa_simple_new", simple_new) && library.bind("pa_simple_free", simple_free) &&
               library.bind("pa_simple_write", simple_write) && library.bind("pa_simple_drain", simple_drain);
    }
};

struct AlsaLibrary {
    Library library{"libasound.so.2"};
    decltype(&snd_lib_error_set_handler) error_set_handler = nullptr;
    decltype(&snd_pcm_open) pcm_open = nullptr;
    decltype(&snd_pcm_set_params) pcm_set_params = nullptr;
    decltype(&snd_pcm_close) pcm_close = nullptr;
    decltype(&snd_pcm_writei) pcm_writei = nullptr;
    decltype(&snd_pcm_recover) pcm_recover = nullptr;
    decltype(&snd_pcm_drain) pcm_drain = nullptr;
    decltype(&snd_config_update_free_global) free_configuration = nullptr;

    // ALSA keeps the configuration it read for the first device in a global
    // of its own; it is freed before the library goes, or it would be lost.
    ~AlsaLibrary() {
        if (free_configuration) free_configuration();
    }

    bool loaded() {
        if (!library) return false;
        library.bind("snd_config_update_free_global", free_configuration);
        return library.bind("snd_lib_error_set_handler", error_set_handler) && library.bind("snd_pcm_open", pcm_open) &&
               library.bind("snd_pcm_set_params", pcm_set_params) && library.bind("snd_pcm_close", pcm_close) &&
               library.bind("snd_pcm_writei", pcm_writei) && library.bind("snd_pcm_recover", pcm_recover) &&
               library.bind("snd_pcm_drain", pcm_drain);
    }
};

// The stream is closed before the library that holds its code goes.
class PulseStream : public SampleStream {
public:
    PulseStream(std::unique_ptr<PulseLibrary> pulse, pa_simple* stream) : _pulse(std::move(pulse)), _stream(stream) {}
    ~PulseStream() override { _pulse->simple_free(_stream); }
    bool write(const std::vector<int16_t>& samples) override {
        int error = 0;
        return _pulse->simple_write(_stream, samples.data(), samples.size() * sizeof(int16_t), &error) == 0;
    }
    bool drain() override {
        int error = 0;
        return _pulse->simple_drain(_stream, &error) == 0;
    }

private:
    std::unique_ptr<PulseLibrary> _pulse;
    pa_simple* _stream;
};

std::unique_ptr<SampleStream> open_pulse(int rate) {
    auto pulse = std::make_unique<PulseLibrary>();
    if (!pulse->loaded()) return nullptr;
    pa_sample_spec spec{PA_SAMPLE_S16LE, static_cast<uint32_t>(rate), 1};
    pa_buffer_attr buffer{};
    buffer.maxlength = static_cast<uint32_t>(-1);
    // Whole frames of 16-bit mono, as pa_usec_to_bytes counts them.
    buffer.tlength = static_cast<uint32_t>(kPulseBufferUs * spec.rate / 1'000'000 * sizeof(int16_t));
    buffer.prebuf = static_cast<uint32_t>(-1);  // start once the target is filled
    buffer.minreq = static_cast<uint32_t>(-1);
    buffer.fragsize = static_cast<uint32_t>(-1);
    int error = 0;
    pa_simple* stream =
        pulse->simple_new(nullptr, "Warvel", PA_STREAM_PLAYBACK, nullptr, "alerta", &spec, nullptr, &buffer, &error);
    if (!stream) return nullptr;
    return std::make_unique<PulseStream>(std::move(pulse), stream);
}

void silent_alsa_errors(const char*, int, const char*, int, const char*, ...) {}

class AlsaStream : public SampleStream {
public:
    AlsaStream(std::unique_ptr<AlsaLibrary> alsa, snd_pcm_t* pcm) : _alsa(std::move(alsa)), _pcm(pcm) {}
    ~AlsaStream() override { _alsa->pcm_close(_pcm); }
    bool write(const std::vector<int16_t>& samples) override {
        size_t done = 0;
        while (done < samples.size()) {
            snd_pcm_sframes_t n = _alsa->pcm_writei(_pcm, samples.data() + done, samples.size() - done);
            if (n < 0) n = _alsa->pcm_recover(_pcm, static_cast<int>(n), 1);
            if (n < 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
    bool drain() override { return _alsa->pcm_drain(_pcm) == 0; }

private:
    std::unique_ptr<AlsaLibrary> _alsa;
    snd_pcm_t* _pcm;
};

std::unique_ptr<SampleStream> open_alsa(int rate) {
    auto alsa = std::make_unique<AlsaLibrary>();
    if (!alsa->loaded()) return nullptr;
    alsa->error_set_handler(silent_alsa_errors);  // ALSA prints to stderr otherwise
    snd_pcm_t* pcm = nullptr;
    if (alsa->pcm_open(&pcm, "default", SND_PCM_STREAM_PLAYBACK, 0) < 0) return nullptr;
    if (alsa->pcm_set_params(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 1, static_cast<unsigned>(rate),
                             1, kAlsaLatencyUs) != 0) {
        alsa->pcm_close(pcm);
        return nullptr;
    }
    return std::make_unique<AlsaStream>(std::move(alsa), pcm);
}

// Each alert goes out as one stream: PulseAudio, or ALSA directly where no
// sound server answers (or where either library is not installed).
class LinuxAlertOutput : public SampledAlertOutput {
protected:
    std::unique_ptr<SampleStream> open_stream() override {
        if (auto stream = open_pulse(kRate)) return stream;
        return open_alsa(kRate);
    }
};

// Starts argv with `input` on its standard input, and its standard output on
// a pipe whose read end goes to *output (or /dev/null when output is null).
// A thread writes the input; it reaps the child too when `reap` is set.
std::optional<std::string> spawn(const std::vector<std::string>& argv, std::string_view input, int* output, bool reap,
                                 pid_t& pid) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::string(std::strerror(errno));
    int out_fds[2] = {-1, -1};
    if (output && ::pipe2(out_fds, O_CLOEXEC) != 0) {
        const int error = errno;
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        return std::string(std::strerror(error));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[0], STDIN_FILENO);
    if (output) posix_spawn_file_actions_adddup2(&actions, out_fds[1], STDOUT_FILENO);
    else posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[0]);
    if (output) ::close(out_fds[1]);
    if (rc != 0) {
        ::close(pipe_fds[1]);
        if (output) ::close(out_fds[0]);
        return std::string(std::strerror(rc));
    }
    if (output) *output = out_fds[0];
    // The text is data on standard input, never part of a command line.
    std::string data(input);
    std::thread([pid, reap, fd = pipe_fds[1], data = std::move(data)] {
        // A child that ends before reading (a missing voice, a broken
        // install) must not end this process with SIGPIPE, whatever the
        // program did at start: the write then fails with EPIPE. The signal
        // is thread-directed, so blocking it here covers this writer alone,
        // and a pending one goes with the thread.
        sigset_t pipe_signal;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
        for (size_t done = 0; done < data.size();) {
            ssize_t n = ::write(fd, data.data() + done, data.size() - done);
            if (n <= 0 && errno != EINTR) break;
            if (n > 0) done += static_cast<size_t>(n);
        }
        ::close(fd);
        if (reap) {
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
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
        std::thread([pid = _pid] {
            int status = 0;
            ::waitpid(pid, &status, 0);
        }).detach();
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

std::shared_ptr<AlertOutput> system_alert_output() { return std::make_shared<LinuxAlertOutput>(); }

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

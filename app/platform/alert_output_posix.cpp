#include "app/platform/alert_output.h"

#include <alsa/asoundlib.h>
#include <fcntl.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace wvl::platform {

namespace {

// A short target buffer: with the server's default of two seconds a stream
// waits to fill it before playing, and the drain after a short pattern then
// waits for seconds of silence. 50 ms starts the tones at once and lets the
// speech follow as soon as they end.
constexpr pa_usec_t kPulseBufferUs = 50'000;
constexpr unsigned kAlsaLatencyUs = 50'000;

bool play_pulse(const std::vector<int16_t>& samples, int rate) {
    pa_sample_spec spec{PA_SAMPLE_S16LE, static_cast<uint32_t>(rate), 1};
    pa_buffer_attr buffer{};
    buffer.maxlength = static_cast<uint32_t>(-1);
    buffer.tlength = static_cast<uint32_t>(pa_usec_to_bytes(kPulseBufferUs, &spec));
    buffer.prebuf = static_cast<uint32_t>(-1);  // start once the target is filled
    buffer.minreq = static_cast<uint32_t>(-1);
    buffer.fragsize = static_cast<uint32_t>(-1);
    int error = 0;
    pa_simple* stream = pa_simple_new(nullptr, "Warvel", PA_STREAM_PLAYBACK, nullptr, "alerta", &spec, nullptr,
                                      &buffer, &error);
    if (!stream) return false;
    bool ok = pa_simple_write(stream, samples.data(), samples.size() * sizeof(int16_t), &error) == 0 &&
              pa_simple_drain(stream, &error) == 0;
    pa_simple_free(stream);
    return ok;
}

void silent_alsa_errors(const char*, int, const char*, int, const char*, ...) {}

bool play_alsa(const std::vector<int16_t>& samples, int rate) {
    snd_lib_error_set_handler(silent_alsa_errors);  // ALSA prints to stderr otherwise
    snd_pcm_t* pcm = nullptr;
    if (snd_pcm_open(&pcm, "default", SND_PCM_STREAM_PLAYBACK, 0) < 0) return false;
    bool ok = snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 1,
                                 static_cast<unsigned>(rate), 1, kAlsaLatencyUs) == 0;
    size_t done = 0;
    while (ok && done < samples.size()) {
        snd_pcm_sframes_t n = snd_pcm_writei(pcm, samples.data() + done, samples.size() - done);
        if (n < 0) n = snd_pcm_recover(pcm, static_cast<int>(n), 1);
        if (n < 0) ok = false;
        else done += static_cast<size_t>(n);
    }
    if (ok) snd_pcm_drain(pcm);
    snd_pcm_close(pcm);
    return ok;
}

// The whole pattern goes out as one stream: PulseAudio, or ALSA directly
// where no sound server answers.
class LinuxAlertOutput : public SampledAlertOutput {
protected:
    bool play_samples(const std::vector<int16_t>& samples) override {
        return play_pulse(samples, kRate) || play_alsa(samples, kRate);
    }
};

}  // namespace

std::shared_ptr<AlertOutput> system_alert_output() { return std::make_shared<LinuxAlertOutput>(); }

std::vector<std::string> speech_command() { return {"espeak-ng", "--stdin", "-v", "pt-br", "-s", "190", "-a", "150"}; }

std::optional<std::string> spawn_with_input(const std::vector<std::string>& argv, std::string_view input) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::string(std::strerror(errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[0], STDIN_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[0]);
    if (rc != 0) {
        ::close(pipe_fds[1]);
        return std::string(std::strerror(rc));
    }
    // The text is data on standard input, never part of a command line.
    std::string data(input);
    std::thread([pid, fd = pipe_fds[1], data = std::move(data)] {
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
        int status = 0;
        ::waitpid(pid, &status, 0);
    }).detach();
    return std::nullopt;
}

bool open_text_file(const std::filesystem::path& path) {
    return !spawn_with_input({"xdg-open", path.string()}, {}).has_value();
}

}  // namespace wvl::platform

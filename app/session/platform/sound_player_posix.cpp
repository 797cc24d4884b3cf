#include <alsa/asoundlib.h>
#include <dlfcn.h>
#include <pulse/simple.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/session/platform/sound_player.h"

namespace wvl::platform {

namespace {

// A short target buffer: with the server's default of two seconds a stream
// waits to fill it before playing, and the drain after a short pattern then
// waits for seconds of silence. 50 ms starts the tones at once, and a write
// returns just before its samples are heard, so the speech read after the
// tones is queued before they run out.
constexpr pa_usec_t kPulseBufferUs = 50'000;
constexpr unsigned kAlsaLatencyUs = 50'000;

// The sound libraries are loaded when a stream opens, not linked: where one of
// them is not installed the other still plays. They stay for the player's
// life, which ends with its alert.
class Library {
public:
    explicit Library(const char* file) : _handle(::dlopen(file, RTLD_NOW | RTLD_LOCAL)) {}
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

    bool loaded() {
        return library && library.bind("snd_lib_error_set_handler", error_set_handler) &&
               library.bind("snd_pcm_open", pcm_open) && library.bind("snd_pcm_set_params", pcm_set_params) &&
               library.bind("snd_pcm_close", pcm_close) && library.bind("snd_pcm_writei", pcm_writei) &&
               library.bind("snd_pcm_recover", pcm_recover) && library.bind("snd_pcm_drain", pcm_drain);
    }
};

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

}  // namespace

std::unique_ptr<SampleStream> open_system_stream(int rate) {
    if (auto stream = open_pulse(rate)) return stream;
    return open_alsa(rate);
}

int run_sound_player(int argc, char** argv) {
    const int rate = argc == 2 ? std::atoi(argv[1]) : 0;
    if (rate < 8'000 || rate > 192'000) return 2;
    auto stream = open_system_stream(rate);
    if (!stream) return 1;
    if (::write(STDOUT_FILENO, &SOUND_PLAYER_READY, 1) != 1) return 1;
    return play_input(
        [](char* buffer, std::size_t size) -> long {
            for (;;) {
                const ssize_t n = ::read(STDIN_FILENO, buffer, size);
                if (n < 0 && errno == EINTR) continue;
                return static_cast<long>(n);
            }
        },
        *stream);
}

int play_input(const ReadInput& read_input, SampleStream& stream) {
    // A short read is played at once: the client writes the tones before the
    // speech is ready, and nothing may wait for a fuller buffer.
    char buffer[8192];
    std::string pending;  // an odd byte between two reads
    std::vector<std::int16_t> samples;
    for (;;) {
        const long n = read_input(buffer, sizeof buffer);
        if (n <= 0) break;  // the client has closed its end: everything is in
        pending.append(buffer, static_cast<size_t>(n));
        // A lone byte waits for its other half; memcpy is never handed an
        // empty vector's null data.
        if (pending.size() < sizeof(std::int16_t)) continue;
        samples.resize(pending.size() / sizeof(std::int16_t));
        std::memcpy(samples.data(), pending.data(), samples.size() * sizeof(std::int16_t));
        pending.erase(0, samples.size() * sizeof(std::int16_t));
        if (!stream.write(samples)) return 3;
    }
    return stream.drain() ? 0 : 3;
}

}  // namespace wvl::platform

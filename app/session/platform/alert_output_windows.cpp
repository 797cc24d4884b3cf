#include "app/session/platform/alert_output.h"

#include "core/platform/windows_process.h"
#include "core/platform/windows_text.h"

#include <chrono>

namespace wvl::platform {

namespace {

// The script is fixed; the sentence arrives on standard input as UTF-8.
const char kSpeechScript[] =
    "[Console]::InputEncoding=[Text.Encoding]::UTF8;"
    "Add-Type -AssemblyName System.Speech;"
    "$s=New-Object System.Speech.Synthesis.SpeechSynthesizer;"
    "$s.Rate=2;$s.Volume=100;"
    "$s.Speak([Console]::In.ReadToEnd())";

class WindowsAlertOutput : public AlertOutput {
public:
    bool play_tone(const Tone& tone) override {
        return Beep(static_cast<DWORD>(tone.frequency_hz), static_cast<DWORD>(tone.duration_ms)) != 0;
    }
    std::optional<std::string> start_speech(const std::string& text) override {
        return spawn_with_input(speech_command(), text);
    }
};

}  // namespace

std::shared_ptr<AlertOutput> system_alert_output() { return std::make_shared<WindowsAlertOutput>(); }

std::vector<std::string> speech_command() {
    const std::u8string program = std::filesystem::path(system_powershell_path()).u8string();
    return {std::string(program.begin(), program.end()), "-NoProfile", "-NonInteractive", "-Command", kSpeechScript};
}

// Windows speaks through PowerShell's own process, which plays the speech itself.
std::vector<std::string> speech_samples_command() { return {}; }

namespace {

class PipeOutput : public ProgramOutput {
public:
    PipeOutput(OwnedHandle process, OwnedHandle pipe) : _process(std::move(process)), _pipe(std::move(pipe)) {}
    ~PipeOutput() override {
        _pipe.reset();
        if (!_ended) TerminateProcess(_process.get(), 1);
    }
    bool read(std::string& into, int timeout_ms) override {
        if (_ended) return false;
        const PipeRead got = read_pipe(_pipe.get(), into, std::chrono::milliseconds(timeout_ms));
        _ended = got == PipeRead::ended;
        return got == PipeRead::data;
    }

private:
    OwnedHandle _process;
    OwnedHandle _pipe;
    bool _ended = false;
};

struct Started {
    OwnedHandle process;
    OwnedHandle output;  // the read end of its standard output, when asked for
    std::optional<std::string> error;
};

// Starts argv with `input` on its standard input (written by a thread of its
// own) and, when asked, a pipe on its standard output.
Started spawn(const std::vector<std::string>& argv, std::string_view input, bool with_output) {
    Started started;
    Pipe in;
    Pipe out;
    if (!make_pipe(in, ChildEnd::read) || (with_output && !make_pipe(out, ChildEnd::write))) {
        started.error = "CreatePipe " + std::to_string(GetLastError());
        return started;
    }
    std::vector<std::wstring> words;
    for (const auto& argument : argv) words.push_back(widen(argument));
    // A program named by full path (the speech's PowerShell) is started from
    // there and nowhere else.
    const std::filesystem::path program(words.empty() ? std::wstring() : words.front());
    const std::wstring application = program.is_absolute() ? program.wstring() : std::wstring();
    auto child = start_with_handles(application, command_line(words), ChildStdHandles{in.read.get(), out.write.get()},
                                    CREATE_NO_WINDOW);
    if (!child) {
        started.error = "CreateProcess " + std::to_string(GetLastError());
        return started;
    }
    started.process = std::move(child->process);
    started.output = std::move(out.read);
    write_and_close(std::move(in.write), std::string(input));
    return started;
}

}  // namespace

std::unique_ptr<ProgramOutput> start_reading(const std::vector<std::string>& argv, std::string_view input,
                                             std::string& error) {
    Started started = spawn(argv, input, /*with_output=*/true);
    if (started.error) {
        error = *started.error;
        return nullptr;
    }
    return std::make_unique<PipeOutput>(std::move(started.process), std::move(started.output));
}

std::optional<std::string> spawn_with_input(const std::vector<std::string>& argv, std::string_view input) {
    return spawn(argv, input, /*with_output=*/false).error;
}

bool open_text_file(const std::filesystem::path& path) {
    // Notepad from the system folder, never one the search path finds in the
    // current or the program's folder; it gets no handle of ours.
    const std::wstring notepad = system_directory() + L"\\notepad.exe";
    return start_with_handles(notepad, command_line({notepad, path.wstring()}), ChildStdHandles{}, 0).has_value();
}

}  // namespace wvl::platform

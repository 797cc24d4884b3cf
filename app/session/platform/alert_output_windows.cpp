#include "app/session/platform/alert_output.h"

#include "core/platform/windows_process.h"
#include "core/platform/windows_text.h"

#include <algorithm>
#include <thread>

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
    PipeOutput(HANDLE process, HANDLE pipe) : _process(process), _pipe(pipe) {}
    ~PipeOutput() override {
        CloseHandle(_pipe);
        if (!_ended) TerminateProcess(_process, 1);
        CloseHandle(_process);
    }
    bool read(std::string& into, int timeout_ms) override {
        if (_ended) return false;
        // Anonymous pipes have no waitable reads: look every 10 ms.
        const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(std::max(timeout_ms, 0));
        for (;;) {
            DWORD available = 0;
            if (!PeekNamedPipe(_pipe, nullptr, 0, nullptr, &available, nullptr)) {
                _ended = GetLastError() == ERROR_BROKEN_PIPE;
                return false;
            }
            if (available > 0) break;
            if (GetTickCount64() >= deadline) return false;
            Sleep(10);
        }
        char buffer[65536];
        DWORD got = 0;
        if (!ReadFile(_pipe, buffer, sizeof buffer, &got, nullptr) || got == 0) {
            _ended = GetLastError() == ERROR_BROKEN_PIPE;
            return false;
        }
        into.append(buffer, got);
        return true;
    }

private:
    HANDLE _process;
    HANDLE _pipe;
    bool _ended = false;
};

// Starts argv with the read end of an input pipe as its standard input and,
// when `output` is given, the write end of an output pipe as its standard
// output; a thread writes `input` and closes the pipe.
std::optional<std::string> spawn(const std::vector<std::string>& argv, std::string_view input, HANDLE* output,
                                 PROCESS_INFORMATION& process) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read_end = nullptr, write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &inherit, 0)) return "CreatePipe " + std::to_string(GetLastError());
    SetHandleInformation(write_end, HANDLE_FLAG_INHERIT, 0);
    HANDLE out_read = nullptr, out_write = nullptr;
    if (output) {
        if (!CreatePipe(&out_read, &out_write, &inherit, 0)) {
            const DWORD error = GetLastError();
            CloseHandle(read_end);
            CloseHandle(write_end);
            return "CreatePipe " + std::to_string(error);
        }
        SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
    }
    std::wstring command;
    for (const auto& a : argv) command += (command.empty() ? L"" : L" ") + quote_argument(widen(a));
    // A program named by full path (the speech's PowerShell) is started from
    // there and nowhere else.
    const std::filesystem::path program(widen(argv.empty() ? std::string() : argv.front()));
    const std::wstring application = program.is_absolute() ? program.wstring() : std::wstring();
    // Only the pipes' child ends go to the child.
    const bool ok = start_with_handles(application, std::move(command), ChildStdHandles{read_end, out_write, nullptr},
                                       CREATE_NO_WINDOW, process);
    DWORD error = GetLastError();
    CloseHandle(read_end);
    if (out_write) CloseHandle(out_write);
    if (!ok) {
        CloseHandle(write_end);
        if (out_read) CloseHandle(out_read);
        return "CreateProcess " + std::to_string(error);
    }
    CloseHandle(process.hThread);
    if (output) *output = out_read;
    std::string data(input);
    std::thread([write_end, data = std::move(data)] {
        DWORD written = 0;
        WriteFile(write_end, data.data(), static_cast<DWORD>(data.size()), &written, nullptr);
        CloseHandle(write_end);
    }).detach();
    return std::nullopt;
}

}  // namespace

std::unique_ptr<ProgramOutput> start_reading(const std::vector<std::string>& argv, std::string_view input,
                                             std::string& error) {
    PROCESS_INFORMATION process{};
    HANDLE output = nullptr;
    if (auto failed = spawn(argv, input, &output, process)) {
        error = *failed;
        return nullptr;
    }
    return std::make_unique<PipeOutput>(process.hProcess, output);
}

std::optional<std::string> spawn_with_input(const std::vector<std::string>& argv, std::string_view input) {
    PROCESS_INFORMATION process{};
    if (auto failed = spawn(argv, input, nullptr, process)) return failed;
    CloseHandle(process.hProcess);
    return std::nullopt;
}

bool open_text_file(const std::filesystem::path& path) {
    std::wstring command = L"notepad.exe " + quote_argument(path.wstring());
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
        return false;
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return true;
}

}  // namespace wvl::platform

/*
 * Plays alert tones, speaks sentences and opens text files on Windows. Tones go through Beep one
 * at a time, using the base class's loop for patterns. Speech runs PowerShell with a fixed script
 * and receives its sentence through a pipe, which spawn_with_input() fills from a detached thread
 * so the caller does not wait.
 */
#include "app/platform/alert_output.h"

#include "core/platform/windows_process.h"
#include "core/platform/windows_text.h"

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
        // Beep returns only after the tone has ended, and fails for frequencies outside 37 to
        // 32767 Hz.
        return Beep(static_cast<DWORD>(tone.frequency_hz), static_cast<DWORD>(tone.duration_ms)) != 0;
    }
    std::optional<std::string> start_speech(const std::string& text) override {
        return spawn_with_input(speech_command(), text);
    }
};

}  // namespace

std::shared_ptr<AlertOutput> system_alert_output() { return std::make_shared<WindowsAlertOutput>(); }

std::vector<std::string> speech_command() {
    // u8string() gives UTF-8 whatever the system code page is; its char8_t units must be copied to
    // fit a std::string.
    const std::u8string program = std::filesystem::path(system_powershell_path()).u8string();
    return {std::string(program.begin(), program.end()), "-NoProfile", "-NonInteractive", "-Command", kSpeechScript};
}

std::optional<std::string> spawn_with_input(const std::vector<std::string>& argv, std::string_view input) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read_end = nullptr, write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &inherit, 0)) return "CreatePipe " + std::to_string(GetLastError());
    // If the child inherited the write end too, its ReadToEnd() would never see the end of the
    // input.
    SetHandleInformation(write_end, HANDLE_FLAG_INHERIT, 0);
    std::wstring command;
    for (const auto& a : argv) command += (command.empty() ? L"" : L" ") + quote_argument(widen(a));
    // A program named by full path (the speech's PowerShell) is started from
    // there and nowhere else.
    const std::filesystem::path program(widen(argv.empty() ? std::string() : argv.front()));
    const std::wstring application = program.is_absolute() ? program.wstring() : std::wstring();
    // Only the pipe's read end goes to the child, as its standard input.
    PROCESS_INFORMATION process{};
    const bool ok = start_with_handles(application, std::move(command), ChildStdHandles{read_end, nullptr, nullptr},
                                       CREATE_NO_WINDOW, process);
    // Read before the CloseHandle calls, which may overwrite the thread's last error.
    DWORD error = GetLastError();
    // The child has its own copy; with this one closed, a write to a child that has ended fails
    // instead of blocking.
    CloseHandle(read_end);
    if (!ok) {
        CloseHandle(write_end);
        return "CreateProcess " + std::to_string(error);
    }
    // Closing these handles does not end the child, which runs on unwatched.
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    std::string data(input);
    // The write can block until the child reads, so it happens on a thread that owns the text and
    // the handle. Closing the handle marks the end of the sentence.
    std::thread([write_end, data = std::move(data)] {
        DWORD written = 0;
        WriteFile(write_end, data.data(), static_cast<DWORD>(data.size()), &written, nullptr);
        CloseHandle(write_end);
    }).detach();
    return std::nullopt;
}

bool open_text_file(const std::filesystem::path& path) {
    std::wstring command = L"notepad.exe " + quote_argument(path.wstring());
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    // CreateProcessW may modify the command line, so it gets the string's own writable buffer.
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
        return false;
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return true;
}

}  // namespace wvl::platform

// Stand-ins for the installer checks under Wine (scripts/windows/install-check.sh),
// built with mingw-w64 there:
//   client_double.exe --stubborn   holds this user's client channel as the client
//                                  does, answers "pid" and "close", and never quits
//   client_double.exe --hold FILE  keeps FILE open with no sharing, so no one can write it
//   client_double.exe --idle       does nothing, for ever (a warvel.exe of another folder)
//   client_double.exe --ask LINE   sends LINE on the channel, prints the answer; exit 1
//                                  when no client answers
#include <windows.h>

#include <string>

namespace {

std::wstring channel_name() {
    wchar_t user[257];
    DWORD size = 257;
    if (!GetUserNameW(user, &size)) user[0] = L'\0';
    DWORD session = 0;
    ProcessIdToSessionId(GetCurrentProcessId(), &session);
    return L"\\\\.\\pipe\\Warvel-" + std::wstring(user) + L"-" + std::to_wstring(session);
}

int stubborn() {
    HANDLE pipe = CreateNamedPipeW(channel_name().c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                   PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) return 3;
    for (;;) {
        if (!ConnectNamedPipe(pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) return 4;
        std::string line;
        char c = 0;
        DWORD got = 0;
        while (ReadFile(pipe, &c, 1, &got, nullptr) && got == 1 && c != '\n') line += c;
        const std::string answer = (line == "pid" ? std::to_string(GetCurrentProcessId()) : std::string("ok")) + "\n";
        DWORD written = 0;
        WriteFile(pipe, answer.data(), static_cast<DWORD>(answer.size()), &written, nullptr);
        FlushFileBuffers(pipe);
        DisconnectNamedPipe(pipe);
    }
}

int ask(const wchar_t* request) {
    HANDLE pipe =
        CreateFileW(channel_name().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) return 1;
    char line[256];
    const int size = WideCharToMultiByte(CP_UTF8, 0, request, -1, line, sizeof line - 1, nullptr, nullptr);
    if (size <= 0) return 2;
    line[size - 1] = '\n';
    DWORD done = 0;
    if (!WriteFile(pipe, line, static_cast<DWORD>(size), &done, nullptr)) return 1;
    std::string answer;
    char c = 0;
    while (ReadFile(pipe, &c, 1, &done, nullptr) && done == 1 && c != '\n') answer += c;
    CloseHandle(pipe);
    if (answer.empty()) return 1;
    answer += "\n";
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), answer.data(), static_cast<DWORD>(answer.size()), &done, nullptr);
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const std::wstring mode = argc > 1 ? argv[1] : L"";
    if (mode == L"--stubborn") return stubborn();
    if (mode == L"--ask" && argc > 2) return ask(argv[2]);
    if (mode == L"--hold" && argc > 2) {
        HANDLE file = CreateFileW(argv[2], GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (file == INVALID_HANDLE_VALUE) return 3;
    }
    Sleep(INFINITE);
    return 0;
}

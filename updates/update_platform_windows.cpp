#include "updates/update_platform.h"

#include "core/platform/windows_text.h"

#include <bcrypt.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace wvl::platform {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& what) {
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), what);
}

}  // namespace

fs::path create_private_directory(const fs::path& root, std::string_view prefix) {
    // The user's temporary folder is already private to the user.
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned char random[8];
        if (BCryptGenRandom(nullptr, random, sizeof random, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0)
            throw std::runtime_error("Falha ao gerar o nome da pasta temporária");
        wchar_t suffix[17];
        for (int i = 0; i < 8; ++i) swprintf(suffix + 2 * i, 3, L"%02x", random[i]);
        const fs::path candidate = root / (widen(std::string(prefix)) + suffix);
        if (CreateDirectoryW(candidate.c_str(), nullptr)) return candidate;
        if (GetLastError() != ERROR_ALREADY_EXISTS) fail("Falha ao criar a pasta temporária");
    }
    throw std::runtime_error("Falha ao criar a pasta temporária");
}

std::FILE* create_exclusive_file(const fs::path& path) {
    std::FILE* file = _wfopen(path.c_str(), L"wbxN");  // x: fail if it exists; N: not inheritable
    if (!file) throw std::system_error(errno, std::generic_category(), "Falha ao criar " + path.string());
    return file;
}

void launch_detached(const fs::path& program, const std::vector<std::string>& arguments) {
    std::wstring command_line = quote_argument(program.wstring());
    for (const auto& argument : arguments) command_line += L" " + quote_argument(widen(argument));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, /*bInheritHandles=*/FALSE, 0,
                        nullptr, nullptr, &startup, &process))
        fail("Não foi possível iniciar o instalador");
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
}

std::string run_powershell(const std::string& encoded_command, std::chrono::seconds limit) {
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &inheritable, 0)) fail("CreatePipe");
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);

    // Only the pipe's write end goes to the child.
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<unsigned char> list_storage(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_storage.data());
    InitializeProcThreadAttributeList(list, 1, 0, &size);
    UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &write_end, sizeof write_end, nullptr,
                              nullptr);

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdOutput = write_end;
    startup.StartupInfo.hStdError = write_end;
    startup.StartupInfo.hStdInput = nullptr;
    startup.lpAttributeList = list;

    // The system's own PowerShell by full path, so no powershell.exe planted
    // in the current or the program's folder is picked up instead.
    wchar_t system_dir[MAX_PATH];
    const UINT length = GetSystemDirectoryW(system_dir, MAX_PATH);
    const std::wstring program =
        std::wstring(system_dir, length) + L"\\WindowsPowerShell\\v1.0\\powershell.exe";
    std::wstring command_line =
        L"powershell.exe -NoProfile -NonInteractive -EncodedCommand " + widen(encoded_command);
    PROCESS_INFORMATION process{};
    const BOOL started = CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                                        CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                                        &startup.StartupInfo, &process);
    DeleteProcThreadAttributeList(list);
    CloseHandle(write_end);
    if (!started) {
        CloseHandle(read_end);
        fail("Falha ao iniciar o PowerShell");
    }

    std::string output;
    std::thread reader([&] {
        char chunk[4096];
        DWORD got = 0;
        while (ReadFile(read_end, chunk, sizeof chunk, &got, nullptr) && got > 0) output.append(chunk, got);
    });
    const DWORD waited = WaitForSingleObject(process.hProcess, static_cast<DWORD>(limit.count() * 1000));
    if (waited != WAIT_OBJECT_0) TerminateProcess(process.hProcess, 1);
    WaitForSingleObject(process.hProcess, INFINITE);
    reader.join();
    DWORD exit_code = 1;
    GetExitCodeProcess(process.hProcess, &exit_code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    CloseHandle(read_end);
    if (waited != WAIT_OBJECT_0) throw std::runtime_error("A verificação da assinatura excedeu o tempo limite.");
    if (exit_code != 0)
        throw std::runtime_error("A verificação da assinatura falhou (código " + std::to_string(exit_code) + ").");
    return output;
}

}  // namespace wvl::platform

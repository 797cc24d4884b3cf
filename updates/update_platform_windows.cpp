#include "updates/update_platform.h"

#include "core/platform/system.h"
#include "core/platform/windows_process.h"
#include "core/platform/windows_text.h"

#include <bcrypt.h>
#include <fcntl.h>
#include <io.h>
#include <sddl.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

namespace wvl::platform {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& what) {
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), what);
}

// A security descriptor whose DACL grants the current user full control and
// nobody else anything, inherited by the files made inside. Protected, so the
// temporary root's own entries (which may admit administrators or others) do
// not flow in.
class OwnerOnlyDescriptor {
public:
    OwnerOnlyDescriptor() {
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) fail("OpenProcessToken");
        DWORD size = 0;
        GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        std::vector<unsigned char> user(size);
        const BOOL got = GetTokenInformation(token, TokenUser, user.data(), size, &size);
        CloseHandle(token);
        if (!got) fail("GetTokenInformation");
        LPWSTR sid_text = nullptr;
        if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &sid_text))
            fail("ConvertSidToStringSid");
        const std::wstring sddl = L"D:P(A;OICI;FA;;;" + std::wstring(sid_text) + L")";
        LocalFree(sid_text);
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &_descriptor, nullptr))
            fail("ConvertStringSecurityDescriptorToSecurityDescriptor");
        _attributes.lpSecurityDescriptor = _descriptor;
    }
    ~OwnerOnlyDescriptor() { LocalFree(_descriptor); }
    OwnerOnlyDescriptor(const OwnerOnlyDescriptor&) = delete;
    OwnerOnlyDescriptor& operator=(const OwnerOnlyDescriptor&) = delete;
    SECURITY_ATTRIBUTES* attributes() { return &_attributes; }

private:
    PSECURITY_DESCRIPTOR _descriptor = nullptr;
    SECURITY_ATTRIBUTES _attributes{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
};

}  // namespace

fs::path create_private_directory(const fs::path& root, std::string_view prefix) {
    // The temporary root may be shared or carry a loose ACL (TEMP pointed
    // elsewhere): the folder gets an ACL of its own that admits the user alone.
    OwnerOnlyDescriptor owner_only;
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned char random[8];
        if (BCryptGenRandom(nullptr, random, sizeof random, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0)
            throw std::runtime_error("Falha ao gerar o nome da pasta temporária");
        wchar_t suffix[17];
        for (int i = 0; i < 8; ++i) swprintf(suffix + 2 * i, 3, L"%02x", random[i]);
        const fs::path candidate = root / (widen(std::string(prefix)) + suffix);
        if (CreateDirectoryW(candidate.c_str(), owner_only.attributes())) return candidate;
        if (GetLastError() != ERROR_ALREADY_EXISTS) fail("Falha ao criar a pasta temporária");
    }
    throw std::runtime_error("Falha ao criar a pasta temporária");
}

namespace {

class HeldHandle : public HeldFile {
public:
    explicit HeldHandle(HANDLE handle) : _handle(handle) {}
    ~HeldHandle() override { CloseHandle(_handle); }

private:
    HANDLE _handle;
};

}  // namespace

std::unique_ptr<HeldFile> hold_unchanged(const fs::path& path) {
    // Reading stays shared, so the digest check and CreateProcess can open
    // it; writing, renaming and deleting are refused while the handle is open.
    // The handle is not inheritable, so the installer does not keep it.
    HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) fail("Falha ao abrir " + utf8_text(path));
    return std::make_unique<HeldHandle>(handle);
}

std::FILE* create_exclusive_file(const fs::path& path) {
    // CREATE_NEW, not fopen's "x": msvcrt.dll, which mingw-w64 links by
    // default, ignores "x" and would truncate an existing file. The handle
    // is not inheritable, so an installer started later does not hold it.
    HANDLE handle =
        CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) fail("Falha ao criar " + utf8_text(path));
    const int descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
    if (descriptor == -1) {
        CloseHandle(handle);
        throw std::system_error(errno, std::generic_category(), "Falha ao criar " + utf8_text(path));
    }
    std::FILE* file = _fdopen(descriptor, "wb");
    if (!file) {
        const int error = errno;
        _close(descriptor);
        throw std::system_error(error, std::generic_category(), "Falha ao criar " + utf8_text(path));
    }
    return file;
}

void launch_detached(const fs::path& program, const std::vector<std::string>& arguments) {
    std::wstring command_line = quote_argument(program.wstring());
    for (const auto& argument : arguments) command_line += L" " + quote_argument(widen(argument));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, /*bInheritHandles=*/FALSE, 0, nullptr,
                        nullptr, &startup, &process))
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

    // Only the pipe's write end goes to the child, as output and error.
    std::wstring command_line = L"powershell.exe -NoProfile -NonInteractive -EncodedCommand " + widen(encoded_command);
    PROCESS_INFORMATION process{};
    const bool started = start_with_handles(system_powershell_path(), std::move(command_line),
                                            ChildStdHandles{nullptr, write_end, write_end}, CREATE_NO_WINDOW, process);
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

void* load_http_transport(const char* entry) {
    // By full path only: no DLL of that name planted in the current folder or
    // on PATH is ever taken instead.
    const fs::path module_path = executable_path().parent_path() / L"warvel_https.dll";
    HMODULE module = LoadLibraryExW(module_path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!module) fail("Módulo HTTPS de atualização indisponível: " + utf8_text(module_path));
    FARPROC symbol = GetProcAddress(module, entry);
    if (!symbol) fail("Módulo HTTPS de atualização incompatível: " + utf8_text(module_path));
    return reinterpret_cast<void*>(symbol);
}

namespace {

class WindowsHelper : public HelperProcess {
public:
    WindowsHelper(HANDLE process, HANDLE job, HANDLE output) : _process(process), _job(job), _output(output) {}
    ~WindowsHelper() override {
        kill();
        WaitForSingleObject(_process, INFINITE);
        CloseHandle(_output);
        CloseHandle(_process);
        CloseHandle(_job);
    }

    Read read_some(std::string& out, std::chrono::milliseconds limit) override {
        // Anonymous pipes have no waitable reads: look, then sleep a little.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            DWORD available = 0;
            if (!PeekNamedPipe(_output, nullptr, 0, nullptr, &available, nullptr)) return Read::end;
            if (available > 0) {
                char chunk[16 * 1024];
                DWORD got = 0;
                const DWORD want = std::min<DWORD>(available, sizeof chunk);
                if (!ReadFile(_output, chunk, want, &got, nullptr) || got == 0) return Read::end;
                out.append(chunk, got);
                return Read::data;
            }
            if (std::chrono::steady_clock::now() >= deadline) return Read::timed_out;
            Sleep(20);
        }
    }

    void kill() override {
        if (WaitForSingleObject(_process, 0) == WAIT_TIMEOUT) TerminateProcess(_process, 1);
    }

    std::string wait() override {
        WaitForSingleObject(_process, INFINITE);
        DWORD code = 1;
        GetExitCodeProcess(_process, &code);
        return code == 0 ? std::string() : "código de saída " + std::to_string(code);
    }

private:
    HANDLE _process;
    HANDLE _job;
    HANDLE _output;
};

}  // namespace

std::unique_ptr<HelperProcess> start_helper(const fs::path& program, const std::vector<std::string>& arguments) {
    // Closing the job's last handle ends the helper, so it cannot outlive
    // this process, however this one ends.
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    if (!job) fail("CreateJobObject");
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
        CloseHandle(job);
        fail("SetInformationJobObject");
    }

    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &inheritable, 0)) {
        CloseHandle(job);
        fail("CreatePipe");
    }
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);

    std::wstring command_line = quote_argument(program.wstring());
    for (const auto& argument : arguments) command_line += L" " + quote_argument(widen(argument));
    PROCESS_INFORMATION process{};
    // Suspended until it is in the job; only the pipe's write end goes over.
    const bool started =
        start_with_handles(program.wstring(), std::move(command_line), ChildStdHandles{nullptr, write_end, nullptr},
                           CREATE_NO_WINDOW | CREATE_SUSPENDED, process);
    const DWORD start_error = GetLastError();
    CloseHandle(write_end);
    if (!started) {
        CloseHandle(read_end);
        CloseHandle(job);
        SetLastError(start_error);
        fail("Não foi possível iniciar o processo de atualização");
    }
    if (!AssignProcessToJobObject(job, process.hProcess)) {
        const DWORD error = GetLastError();
        TerminateProcess(process.hProcess, 1);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
        CloseHandle(read_end);
        CloseHandle(job);
        SetLastError(error);
        fail("AssignProcessToJobObject");
    }
    ResumeThread(process.hThread);
    CloseHandle(process.hThread);
    return std::make_unique<WindowsHelper>(process.hProcess, job, read_end);
}

// The job object the parent put it in ends it with the parent.
void end_with_parent() {}

}  // namespace wvl::platform

#include "updates/update_platform.h"

#include "core/platform/system.h"
#include "core/platform/windows_process.h"
#include "core/platform/windows_text.h"

#include <bcrypt.h>
#include <fcntl.h>
#include <io.h>
#include <sddl.h>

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

namespace {

// The program's own path as the first word, as a program expects to find it.
std::vector<std::wstring> program_and_arguments(const fs::path& program, const std::vector<std::string>& arguments) {
    std::vector<std::wstring> words{program.wstring()};
    for (const auto& argument : arguments) words.push_back(widen(argument));
    return words;
}

}  // namespace

void launch_detached(const fs::path& program, const std::vector<std::string>& arguments) {
    // The installer outlives us and gets no handle of ours; it runs in its
    // own folder, so the client's folder it is about to replace is not held.
    if (!start_with_handles(program.wstring(), command_line(program_and_arguments(program, arguments)),
                            ChildStdHandles{}, 0, program.parent_path().wstring()))
        fail("Não foi possível iniciar o instalador");
}

std::string run_powershell(const std::string& encoded_command, std::chrono::seconds limit) {
    Pipe pipe;
    if (!make_pipe(pipe, ChildEnd::write)) fail("CreatePipe");

    // Only the pipe's write end goes to the child, as output and error.
    std::wstring line = L"powershell.exe -NoProfile -NonInteractive -EncodedCommand " + widen(encoded_command);
    auto child = start_with_handles(system_powershell_path(), std::move(line),
                                    ChildStdHandles{nullptr, pipe.write.get(), pipe.write.get()}, CREATE_NO_WINDOW);
    const DWORD start_error = GetLastError();
    pipe.write.reset();
    if (!child) {
        SetLastError(start_error);
        fail("Falha ao iniciar o PowerShell");
    }

    std::string output;
    std::thread reader([&] { output = read_to_end(pipe.read.get()); });
    std::optional<DWORD> exit_code = wait_child(child->process.get(), static_cast<DWORD>(limit.count() * 1000));
    const bool timed_out = !exit_code;
    if (timed_out) {
        TerminateProcess(child->process.get(), 1);
        wait_child(child->process.get(), INFINITE);
    }
    reader.join();
    if (timed_out) throw std::runtime_error("A verificação da assinatura excedeu o tempo limite.");
    if (*exit_code != 0)
        throw std::runtime_error("A verificação da assinatura falhou (código " + std::to_string(*exit_code) + ").");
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
    WindowsHelper(OwnedHandle process, OwnedHandle job, OwnedHandle output)
        : _process(std::move(process)), _job(std::move(job)), _output(std::move(output)) {}
    ~WindowsHelper() override {
        kill();
        wait_child(_process.get(), INFINITE);
    }

    Read read_some(std::string& out, std::chrono::milliseconds limit) override {
        switch (read_pipe(_output.get(), out, limit)) {
            case PipeRead::data: return Read::data;
            case PipeRead::timed_out: return Read::timed_out;
            case PipeRead::ended: break;
        }
        return Read::end;
    }

    void kill() override {
        if (!wait_child(_process.get(), 0)) TerminateProcess(_process.get(), 1);
    }

    std::string wait() override {
        const DWORD code = wait_child(_process.get(), INFINITE).value_or(1);
        return code == 0 ? std::string() : "código de saída " + std::to_string(code);
    }

private:
    OwnedHandle _process;
    OwnedHandle _job;
    OwnedHandle _output;
};

}  // namespace

std::unique_ptr<HelperProcess> start_helper(const fs::path& program, const std::vector<std::string>& arguments) {
    // Closing the job's last handle ends the helper, so it cannot outlive
    // this process, however this one ends.
    OwnedHandle job(CreateJobObjectW(nullptr, nullptr));
    if (!job) fail("CreateJobObject");
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits))
        fail("SetInformationJobObject");

    Pipe pipe;
    if (!make_pipe(pipe, ChildEnd::write)) fail("CreatePipe");

    // Suspended until it is in the job; only the pipe's write end goes over.
    auto child = start_with_handles(program.wstring(), command_line(program_and_arguments(program, arguments)),
                                    ChildStdHandles{nullptr, pipe.write.get()}, CREATE_NO_WINDOW | CREATE_SUSPENDED);
    const DWORD start_error = GetLastError();
    pipe.write.reset();
    if (!child) {
        SetLastError(start_error);
        fail("Não foi possível iniciar o processo de atualização");
    }
    if (!AssignProcessToJobObject(job.get(), child->process.get())) {
        const DWORD error = GetLastError();
        TerminateProcess(child->process.get(), 1);
        SetLastError(error);
        fail("AssignProcessToJobObject");
    }
    ResumeThread(child->thread.get());
    return std::make_unique<WindowsHelper>(std::move(child->process), std::move(job), std::move(pipe.read));
}

// The job object the parent put it in ends it with the parent.
void end_with_parent() {}

}  // namespace wvl::platform

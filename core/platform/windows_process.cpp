/*
 * Starts child processes and moves data through their standard streams. A caller makes a pipe for
 * each stream with make_pipe, hands the child's ends to start_with_handles, then closes its own
 * copies of those ends, since a reader sees the end only once every write handle is gone. Input
 * goes through write_and_close, output through read_pipe or read_to_end, and wait_child collects
 * the exit code.
 */
#include "core/platform/windows_process.h"

#include "core/platform/windows_text.h"

#include <algorithm>
#include <thread>

namespace wvl::platform {

std::wstring system_directory() {
    wchar_t system_dir[MAX_PATH];
    const UINT length = GetSystemDirectoryW(system_dir, MAX_PATH);
    // On success the length excludes the terminator and is below MAX_PATH. A larger value is the
    // size needed and 0 is a failure; both give an empty string.
    return std::wstring(system_dir, length < MAX_PATH ? length : 0);
}

std::wstring system_powershell_path() { return system_directory() + L"\\WindowsPowerShell\\v1.0\\powershell.exe"; }

void OwnedHandle::reset(HANDLE handle) {
    // Windows functions use both null and INVALID_HANDLE_VALUE for "no handle", so neither is
    // closed.
    if (_handle && _handle != INVALID_HANDLE_VALUE) CloseHandle(_handle);
    _handle = handle;
}

bool make_pipe(Pipe& pipe, ChildEnd child_end) {
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &inheritable, 0)) return false;
    // Both ends get owners at once, so they are still closed if the call below fails.
    pipe.read.reset(read_end);
    pipe.write.reset(write_end);
    // Our own end stays here even if a child is started with inheritance on.
    const OwnedHandle& ours = child_end == ChildEnd::read ? pipe.write : pipe.read;
    return SetHandleInformation(ours.get(), HANDLE_FLAG_INHERIT, 0) != FALSE;
}

std::wstring command_line(const std::vector<std::wstring>& words) {
    std::wstring line;
    for (const auto& word : words) {
        if (!line.empty()) line += L' ';
        // Words are quoted one by one: `a` and `b c` become `a "b c"`.
        line += quote_argument(word);
    }
    return line;
}

std::optional<ChildProcess> start_with_handles(const std::wstring& program, std::wstring command_line,
                                               const ChildStdHandles& std_handles, DWORD creation_flags,
                                               const std::wstring& directory) {
    std::vector<HANDLE> handles;
    // When output and error share one handle it is listed once, and null handles are left out.
    for (HANDLE handle : {std_handles.input, std_handles.output, std_handles.error})
        if (handle && std::find(handles.begin(), handles.end(), handle) == handles.end()) handles.push_back(handle);

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = std_handles.input;
    startup.StartupInfo.hStdOutput = std_handles.output;
    startup.StartupInfo.hStdError = std_handles.error;

    // The storage and `handles` must stay alive and unmoved until the process is created: the
    // attribute list keeps a pointer to the handles, not a copy.
    std::vector<unsigned char> list_storage;
    LPPROC_THREAD_ATTRIBUTE_LIST list = nullptr;
    if (!handles.empty()) {
        SIZE_T size = 0;
        // This first call is expected to fail; it only reports the size needed for one attribute.
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        list_storage.resize(size);
        list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_storage.data());
        if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return std::nullopt;
        if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                       handles.size() * sizeof(HANDLE), nullptr, nullptr)) {
            const DWORD error = GetLastError();
            DeleteProcThreadAttributeList(list);
            SetLastError(error);
            return std::nullopt;
        }
        startup.lpAttributeList = list;
        // Without this flag CreateProcessW does not read the attribute list.
        creation_flags |= EXTENDED_STARTUPINFO_PRESENT;
    }
    PROCESS_INFORMATION process{};
    // Inheritance must be on for the list to work, and the list then narrows it to those handles.
    // CreateProcessW may write into the command line, so it gets our own copy.
    const BOOL started =
        CreateProcessW(program.empty() ? nullptr : program.c_str(), command_line.data(), nullptr, nullptr,
                       /*bInheritHandles=*/handles.empty() ? FALSE : TRUE, creation_flags, nullptr,
                       directory.empty() ? nullptr : directory.c_str(), &startup.StartupInfo, &process);
    // Freeing the list may change the last error, which callers read after an empty result.
    const DWORD error = GetLastError();
    if (list) DeleteProcThreadAttributeList(list);
    SetLastError(error);
    if (!started) return std::nullopt;
    return ChildProcess{OwnedHandle(process.hProcess), OwnedHandle(process.hThread)};
}

PipeRead read_pipe(HANDLE pipe, std::string& into, std::chrono::milliseconds limit) {
    // A negative limit counts as 0, which still looks at the pipe once before timing out.
    const auto deadline = std::chrono::steady_clock::now() + std::max(limit, std::chrono::milliseconds(0));
    for (;;) {
        DWORD available = 0;
        // The peek fails once the writers are gone and the pipe is drained, so bytes left by a
        // finished child are still delivered first. Other errors also count as the end.
        if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) return PipeRead::ended;
        if (available > 0) break;
        if (std::chrono::steady_clock::now() >= deadline) return PipeRead::timed_out;
        Sleep(10);
    }
    char chunk[64 * 1024];
    DWORD got = 0;
    // Bytes are already waiting, so this returns without blocking as long as nobody else reads the
    // pipe. Anything beyond 64 KiB is left for the next call.
    if (!ReadFile(pipe, chunk, sizeof chunk, &got, nullptr) || got == 0) return PipeRead::ended;
    into.append(chunk, got);
    return PipeRead::data;
}

std::string read_to_end(HANDLE pipe) {
    std::string data;
    char chunk[4096];
    DWORD got = 0;
    while (ReadFile(pipe, chunk, sizeof chunk, &got, nullptr) && got > 0) data.append(chunk, got);
    return data;
}

void write_and_close(OwnedHandle pipe, std::string data) {
    // The thread owns the pipe and the data; when it finishes, the pipe closes and the child sees
    // the end of its input. Nothing joins it, so the end of this process cuts it short.
    std::thread([pipe = std::move(pipe), data = std::move(data)] {
        std::size_t done = 0;
        while (done < data.size()) {
            DWORD written = 0;
            // Pieces of at most 1 MiB keep the length within a DWORD: 2.5 MiB goes out as 1, 1 and
            // 0.5, if each write is taken whole.
            const DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, 1u << 20));
            // If the child stops reading for good, the rest is dropped without a report.
            if (!WriteFile(pipe.get(), data.data() + done, want, &written, nullptr) || written == 0) break;
            done += written;
        }
    }).detach();
}

std::optional<DWORD> wait_child(HANDLE process, DWORD limit_ms) {
    // A failed wait gives the same empty result as a timeout; a limit of 0 merely polls.
    if (WaitForSingleObject(process, limit_ms) != WAIT_OBJECT_0) return std::nullopt;
    // Starting at 1 keeps a failed query from looking like a successful exit.
    DWORD code = 1;
    GetExitCodeProcess(process, &code);
    return code;
}

}  // namespace wvl::platform

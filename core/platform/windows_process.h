#pragma once

// Process start-up shared by the Windows platform files (included only by
// them): the system's own PowerShell and a child that inherits exactly the
// handles it is given.

#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

namespace wvl::platform {

// The system's PowerShell by full path, so no powershell.exe planted in the
// current or the program's folder is started instead.
inline std::wstring system_powershell_path() {
    wchar_t system_dir[MAX_PATH];
    const UINT length = GetSystemDirectoryW(system_dir, MAX_PATH);
    return std::wstring(system_dir, length) + L"\\WindowsPowerShell\\v1.0\\powershell.exe";
}

// The child's standard handles; null ones are not passed.
struct ChildStdHandles {
    HANDLE input = nullptr;
    HANDLE output = nullptr;
    HANDLE error = nullptr;
};

// Starts `program` (a full path; empty: the command line's first word, looked
// up as CreateProcess does) with `command_line`, handing it the given
// standard handles, which must be inheritable, and no other handle of this
// process however it is marked: other threads may be creating inheritable
// handles (pipes for other children) at the same moment. False with
// GetLastError set when it cannot start.
inline bool start_with_handles(const std::wstring& program, std::wstring command_line,
                               const ChildStdHandles& std_handles, DWORD creation_flags, PROCESS_INFORMATION& process) {
    std::vector<HANDLE> handles;
    for (HANDLE handle : {std_handles.input, std_handles.output, std_handles.error})
        if (handle && std::find(handles.begin(), handles.end(), handle) == handles.end()) handles.push_back(handle);

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = std_handles.input;
    startup.StartupInfo.hStdOutput = std_handles.output;
    startup.StartupInfo.hStdError = std_handles.error;

    std::vector<unsigned char> list_storage;
    LPPROC_THREAD_ATTRIBUTE_LIST list = nullptr;
    if (!handles.empty()) {
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        list_storage.resize(size);
        list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_storage.data());
        if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return false;
        if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                       handles.size() * sizeof(HANDLE), nullptr, nullptr)) {
            const DWORD error = GetLastError();
            DeleteProcThreadAttributeList(list);
            SetLastError(error);
            return false;
        }
        startup.lpAttributeList = list;
        creation_flags |= EXTENDED_STARTUPINFO_PRESENT;
    }
    const BOOL started =
        CreateProcessW(program.empty() ? nullptr : program.c_str(), command_line.data(), nullptr, nullptr,
                       /*bInheritHandles=*/handles.empty() ? FALSE : TRUE, creation_flags, nullptr, nullptr,
                       &startup.StartupInfo, &process);
    const DWORD error = GetLastError();
    if (list) DeleteProcThreadAttributeList(list);
    SetLastError(error);
    return started != FALSE;
}

}  // namespace wvl::platform

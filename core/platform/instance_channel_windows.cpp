#include "core/platform/instance_channel.h"

#include <windows.h>
// after windows.h, which it needs
#include <sddl.h>

#include <thread>
#include <vector>

#include "core/platform/windows_process.h"
#include "core/platform/windows_text.h"

namespace wvl::platform {
namespace {

// Longest request or answer line; anything longer is not ours.
constexpr std::size_t MAX_LINE = 1024;

std::string narrow(std::wstring_view text) {
    if (text.empty()) return {};
    const int size =
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(size, '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
    return out;
}

// The user a process runs as, as a SID string ("S-1-5-21-…"); empty when unknown.
std::wstring user_sid(HANDLE process) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return {};
    OwnedHandle owned(token);
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    if (!GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return {};
    wchar_t* text = nullptr;
    if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) return {};
    std::wstring sid(text);
    LocalFree(text);
    return sid;
}

// Any user may create a pipe of any name: the one serving it must run as us.
bool served_by_this_user(HANDLE pipe) {
    ULONG pid = 0;
    if (!GetNamedPipeServerProcessId(pipe, &pid)) return false;
    OwnedHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process) return false;
    const std::wstring theirs = user_sid(process.get());
    return !theirs.empty() && theirs == user_sid(GetCurrentProcess());
}

// Starts an overlapped read or write and waits for it until the deadline or
// the stop event; false (the operation cancelled) otherwise.
bool finish_io(HANDLE pipe, OVERLAPPED& io, BOOL started, DWORD& done, DWORD deadline_tick, HANDLE stop) {
    if (started) return GetOverlappedResult(pipe, &io, &done, FALSE) != FALSE;
    if (GetLastError() != ERROR_IO_PENDING) return false;
    const DWORD now = GetTickCount();
    const DWORD left = static_cast<LONG>(deadline_tick - now) > 0 ? deadline_tick - now : 0;
    HANDLE events[2] = {io.hEvent, stop};
    const DWORD woke = WaitForMultipleObjects(stop ? 2 : 1, events, FALSE, left);
    if (woke != WAIT_OBJECT_0) {
        CancelIo(pipe);
        GetOverlappedResult(pipe, &io, &done, TRUE);
        return false;
    }
    return GetOverlappedResult(pipe, &io, &done, FALSE) != FALSE;
}

bool write_line(HANDLE pipe, const std::string& line, HANDLE event, DWORD deadline_tick, HANDLE stop) {
    OVERLAPPED io{};
    io.hEvent = event;
    DWORD done = 0;
    const BOOL started = WriteFile(pipe, line.data(), static_cast<DWORD>(line.size()), &done, &io);
    return finish_io(pipe, io, started, done, deadline_tick, stop) && done == line.size();
}

std::optional<std::string> read_line(HANDLE pipe, HANDLE event, DWORD deadline_tick, HANDLE stop) {
    std::string line;
    char chunk[256];
    while (line.size() <= MAX_LINE) {
        OVERLAPPED io{};
        io.hEvent = event;
        DWORD got = 0;
        const BOOL started = ReadFile(pipe, chunk, sizeof chunk, &got, &io);
        if (!finish_io(pipe, io, started, got, deadline_tick, stop) || got == 0) return std::nullopt;
        line.append(chunk, got);
        if (const auto end = line.find('\n'); end != std::string::npos) return line.substr(0, end);
    }
    return std::nullopt;
}

class PipeChannel final : public InstanceChannel {
public:
    PipeChannel(OwnedHandle pipe, OwnedHandle io_event, OwnedHandle stop, Handler handler)
        : _pipe(std::move(pipe)), _io_event(std::move(io_event)), _stop(std::move(stop)), _handler(std::move(handler)) {
        _thread = std::thread([this] { serve(); });
    }
    ~PipeChannel() override {
        SetEvent(_stop.get());
        _thread.join();
    }

private:
    // One pipe instance, served one peer at a time: a second peer waits
    // for it (WaitNamedPipe).
    void serve() {
        for (;;) {
            OVERLAPPED io{};
            io.hEvent = _io_event.get();
            const BOOL connected = ConnectNamedPipe(_pipe.get(), &io);
            if (!connected && GetLastError() == ERROR_PIPE_CONNECTED) {
            } else if (!connected && GetLastError() == ERROR_IO_PENDING) {
                HANDLE events[2] = {_io_event.get(), _stop.get()};
                if (WaitForMultipleObjects(2, events, FALSE, INFINITE) != WAIT_OBJECT_0) {
                    CancelIo(_pipe.get());
                    return;
                }
                DWORD ignored = 0;
                if (!GetOverlappedResult(_pipe.get(), &io, &ignored, FALSE)) {
                    DisconnectNamedPipe(_pipe.get());
                    continue;
                }
            } else {
                if (WaitForSingleObject(_stop.get(), 100) == WAIT_OBJECT_0) return;
                DisconnectNamedPipe(_pipe.get());
                continue;
            }
            // A peer that sends nothing, or never reads, holds the channel
            // two seconds at most.
            const DWORD deadline = GetTickCount() + 2000;
            if (auto request = read_line(_pipe.get(), _io_event.get(), deadline, _stop.get())) {
                if (write_line(_pipe.get(), _handler(*request) + "\n", _io_event.get(), deadline, _stop.get())) {
                    // Disconnecting drops what the peer has not read yet:
                    // wait for it to close its end.
                    read_line(_pipe.get(), _io_event.get(), deadline, _stop.get());
                }
            }
            DisconnectNamedPipe(_pipe.get());
            if (WaitForSingleObject(_stop.get(), 0) == WAIT_OBJECT_0) return;
        }
    }

    OwnedHandle _pipe, _io_event, _stop;
    Handler _handler;
    std::thread _thread;
};

}  // namespace

unsigned long current_process_id() { return GetCurrentProcessId(); }

std::string instance_channel_name(std::string_view suffix) {
    // Named pipes are seen by every session of the machine: the name carries
    // the user and the logon session, as the installer spells it too.
    wchar_t user[257];
    DWORD user_size = 257;
    if (!GetUserNameW(user, &user_size)) user[0] = L'\0';
    DWORD session = 0;
    ProcessIdToSessionId(GetCurrentProcessId(), &session);
    std::string name = "\\\\.\\pipe\\Warvel-" + narrow(user) + "-" + std::to_string(session);
    if (!suffix.empty()) name += "-" + std::string(suffix);
    return name;
}

InstanceChannel::Result InstanceChannel::listen(const std::string& name, Handler handler) {
    const std::wstring sid = user_sid(GetCurrentProcess());
    if (sid.empty()) return {Claim::failed, nullptr, "GetTokenInformation " + std::to_string(GetLastError())};
    // Only this user may open the pipe; no inherited entries.
    const std::wstring sddl = L"D:P(A;;GA;;;" + sid + L")";
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr))
        return {Claim::failed, nullptr, "ConvertStringSecurityDescriptor " + std::to_string(GetLastError())};
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
    // The first instance of the name or none: a pipe that exists belongs to
    // a client already running (pipes go with their process).
    HANDLE pipe = CreateNamedPipeW(
        widen(name).c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 4096, 4096, 0, &attributes);
    const DWORD error = GetLastError();
    LocalFree(descriptor);
    if (pipe == INVALID_HANDLE_VALUE) {
        if (error != ERROR_ACCESS_DENIED && error != ERROR_PIPE_BUSY)
            return {Claim::failed, nullptr, "CreateNamedPipe " + std::to_string(error)};
        // The name is held: by our own client, or by another user's program,
        // which this client neither obeys nor makes way for.
        OwnedHandle other(
            CreateFileW(widen(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
        if (other && !served_by_this_user(other.get()))
            return {Claim::failed, nullptr, "o canal " + name + " pertence a outro usuário"};
        return {Claim::taken, nullptr, {}};
    }
    OwnedHandle owned(pipe);
    OwnedHandle io_event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    OwnedHandle stop(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!io_event || !stop) return {Claim::failed, nullptr, "CreateEvent " + std::to_string(GetLastError())};
    return {Claim::listening,
            std::make_unique<PipeChannel>(std::move(owned), std::move(io_event), std::move(stop), std::move(handler)),
            {}};
}

std::optional<std::string> ask_instance(const std::string& name, std::string_view request,
                                        std::chrono::milliseconds limit) {
    const DWORD deadline = GetTickCount() + static_cast<DWORD>(limit.count());
    const std::wstring wide = widen(name);
    HANDLE pipe = INVALID_HANDLE_VALUE;
    for (;;) {
        pipe = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED,
                           nullptr);
        if (pipe != INVALID_HANDLE_VALUE) break;
        if (GetLastError() != ERROR_PIPE_BUSY) return std::nullopt;
        const LONG left = static_cast<LONG>(deadline - GetTickCount());
        if (left <= 0 || !WaitNamedPipeW(wide.c_str(), static_cast<DWORD>(left))) return std::nullopt;
    }
    OwnedHandle owned(pipe);
    if (!served_by_this_user(pipe)) return std::nullopt;
    OwnedHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event || !write_line(pipe, std::string(request) + "\n", event.get(), deadline, nullptr)) return std::nullopt;
    return read_line(pipe, event.get(), deadline, nullptr);
}

}  // namespace wvl::platform

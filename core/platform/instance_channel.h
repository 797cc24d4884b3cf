#pragma once

// The local channel of one user's client: the first client to start listens
// on it, a second start and the installer send it one request line and read
// one answer line. POSIX: a Unix socket in the user's runtime folder (else
// the temporary folder), named after the user; Windows: a named pipe named
// after the user and the logon session, open to that user alone. Either end
// talks only to a peer of the same user.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace wvl::platform {

// The channel's name for this user; `suffix` (may be empty) sets apart the
// clients of different data folders of one user, as tests have.
std::string instance_channel_name(std::string_view suffix);

class InstanceChannel {
public:
    // Called on the channel's own thread with one request line (without its
    // line ending); its result is sent back as the answer line.
    using Handler = std::function<std::string(std::string_view request)>;

    enum class Claim { listening, taken, failed };
    struct Result {
        Claim claim = Claim::failed;
        std::unique_ptr<InstanceChannel> channel;  // set when listening
        std::string error;                         // set when failed
    };
    // Listens unless a client of this user already does (taken). A channel
    // left behind by a client that ended without closing it is taken over.
    static Result listen(const std::string& name, Handler handler);

    virtual ~InstanceChannel() = default;

protected:
    InstanceChannel() = default;
};

// This process's id, as the installer sees it.
unsigned long current_process_id();

// Sends one request and waits up to `limit` for the answer line; nothing when
// no client of this user listens or none answers in time.
std::optional<std::string> ask_instance(const std::string& name, std::string_view request,
                                        std::chrono::milliseconds limit);

}  // namespace wvl::platform

#pragma once

#include <stdexcept>
#include <string>

namespace wvl {

// A failure of the link itself (connection, TLS, framing, validation): the
// network thread reports it and tries again after a short pause. The message
// is the detail shown after "Servidor indisponível · " and may be empty.
class LinkError : public std::runtime_error {
public:
    explicit LinkError(const std::string& detail) : std::runtime_error(detail) {}
};

// The peer closed the stream; the message is the platform's own text.
class EndOfStream : public LinkError {
public:
    using LinkError::LinkError;
};

// The server (or the handshake check) said no: the network thread waits for
// the user to ask for a new connection instead of retrying by itself.
class Refusal : public std::runtime_error {
public:
    explicit Refusal(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace wvl

#pragma once

// Redis' wire form (RESP 2), through hiredis' own reader and command
// writer: the node's sockets are asio's, hiredis only turns commands into
// bytes and bytes into replies.

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace wvl::bus {

struct RespReply {
    enum class Type { string, status, error, integer, nil, array };
    Type type = Type::nil;
    std::string text;  // string, status, error
    long long integer = 0;
    std::vector<RespReply> elements;

    bool is_error() const { return type == Type::error; }
    bool is_string(std::string_view value) const {
        return (type == Type::string || type == Type::status) && text == value;
    }
};

// Bytes from Redis that are not RESP: the connection cannot go on.
struct RespError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// One command, its arguments binary-safe.
std::string format_command(const std::vector<std::string>& args);

class RespReader {
public:
    RespReader();
    ~RespReader();
    RespReader(const RespReader&) = delete;
    RespReader& operator=(const RespReader&) = delete;

    void feed(std::string_view bytes);
    // The next whole reply, if the bytes so far hold one. Throws RespError.
    std::optional<RespReply> next();

private:
    struct Handle;
    std::unique_ptr<Handle> _handle;
};

}  // namespace wvl::bus

#pragma once

// One connection to Redis on asio: the socket, its reader and its one
// writer, all on one strand. Commands are pipelined: each is written as it
// comes and its reply, in order, reaches the handler it was sent with;
// replies no command waits for (published messages on a subscriber's
// connection) go to the `push` handler of run(). Nothing here reconnects:
// the bus makes a new link when one fails.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/generic/stream_protocol.hpp>
#include <asio/strand.hpp>

#include <deque>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "server/bus/bus_address.h"
#include "server/bus/resp.h"

namespace wvl::bus {

// The link failed or was closed: what the command's caller gets.
struct LinkError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A reply, or why the link could not bring one (`error` non-empty).
struct Outcome {
    std::string error;
    RespReply reply;
};

class RedisLink : public std::enable_shared_from_this<RedisLink> {
public:
    using Strand = asio::strand<asio::any_io_executor>;
    using ReplyHandler = std::function<void(Outcome)>;
    using PushHandler = std::function<void(RespReply)>;

    explicit RedisLink(const Strand& strand);

    // Connects (each resolved address in turn). Throws LinkError.
    asio::awaitable<void> open(const BusAddress& address);
    // Reads until the link fails or is closed, then fails every command
    // still waiting and throws LinkError with the reason.
    asio::awaitable<void> run(PushHandler push);
    // Queues a command. On a closed link `done` gets the error at once.
    void send(const std::vector<std::string>& args, ReplyHandler done);
    // A command whose replies come to the push handler (SUBSCRIBE, PING on a
    // subscriber's connection).
    void send_push(const std::vector<std::string>& args);
    // send() as a coroutine; throws LinkError, hands back Redis' own errors.
    asio::awaitable<RespReply> call(std::vector<std::string> args);
    // Closes the socket: reads, writes and a connect under way fail.
    void close(const std::string& reason = "closed");
    bool is_open() const { return _open; }
    const Strand& strand() const { return _strand; }

private:
    asio::awaitable<void> write_loop();
    void fail_waiting(const std::string& reason);

    Strand _strand;
    asio::generic::stream_protocol::socket _socket;
    bool _open = false;
    bool _closed = false;  // for good: a closed link never opens again
    bool _writing = false;
    std::string _reason;
    std::string _outbox;
    std::string _sending;
    // One entry per command written, in order; empty for a push command.
    std::deque<ReplyHandler> _waiting;
};

}  // namespace wvl::bus

#pragma once

// What a node puts around each message it publishes: its own name and the
// moment it sent it on its machine's monotonic clock, named by `clock` (the
// machine's boot), so a receiver on the same machine reads the
// publish-to-receive lag. Stamps of another clock are not compared.
//   "W1 <node> <clock> <nanoseconds>\n<payload>"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace wvl::bus {

struct Envelope {
    std::string sender;
    std::string clock;
    std::chrono::nanoseconds sent_at{0};  // steady_clock's time since its epoch
    std::string payload;
};

// A node's name, and a clock's: 1 to 64 of A-Z, a-z, 0-9, '.', '_', '-'.
bool valid_node_name(std::string_view name);

std::string seal(std::string_view sender, std::string_view clock, std::chrono::nanoseconds sent_at,
                 std::string_view payload);
// Nothing when the bytes are not an envelope (another program's message).
std::optional<Envelope> open_envelope(std::string_view bytes);

}  // namespace wvl::bus

#include "server/bus/envelope.h"

#include <algorithm>
#include <charconv>

namespace wvl::bus {

namespace {
constexpr std::string_view MAGIC = "W1 ";
constexpr std::size_t MAX_NODE_NAME = 64;
}  // namespace

bool valid_node_name(std::string_view name) {
    return !name.empty() && name.size() <= MAX_NODE_NAME && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-';
    });
}

std::string seal(std::string_view sender, std::string_view clock, std::chrono::nanoseconds sent_at,
                 std::string_view payload) {
    std::string out;
    out.reserve(MAGIC.size() + sender.size() + clock.size() + 23 + payload.size());
    out += MAGIC;
    out += sender;
    out += ' ';
    out += clock;
    out += ' ';
    out += std::to_string(sent_at.count());
    out += '\n';
    out += payload;
    return out;
}

std::optional<Envelope> open_envelope(std::string_view bytes) {
    if (!bytes.starts_with(MAGIC)) return std::nullopt;
    const std::size_t end = bytes.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view head = bytes.substr(MAGIC.size(), end - MAGIC.size());
    const std::size_t space = head.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    Envelope envelope;
    envelope.sender = std::string(head.substr(0, space));
    if (!valid_node_name(envelope.sender)) return std::nullopt;
    const std::string_view rest = head.substr(space + 1);
    const std::size_t second = rest.find(' ');
    if (second == std::string_view::npos) return std::nullopt;
    envelope.clock = std::string(rest.substr(0, second));
    if (!valid_node_name(envelope.clock)) return std::nullopt;
    const std::string_view stamp = rest.substr(second + 1);
    long long count = 0;
    const auto [at, error] = std::from_chars(stamp.data(), stamp.data() + stamp.size(), count);
    if (stamp.empty() || error != std::errc() || at != stamp.data() + stamp.size() || count < 0) return std::nullopt;
    envelope.sent_at = std::chrono::nanoseconds(count);
    envelope.payload = std::string(bytes.substr(end + 1));
    return envelope;
}

}  // namespace wvl::bus

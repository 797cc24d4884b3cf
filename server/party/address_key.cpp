/*
 * Reduces the text of an address to the key its limits are counted under. address_key tries IPv4
 * first, then IPv6, and writes the parsed numbers out again, so different spellings give one key:
 * the groups 0db8 and DB8 both come out as db8. The parsers return nothing on a malformed part,
 * and the text then serves as its own key.
 */
#include "server/party/address_key.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <vector>

namespace wvl::party {

namespace {

std::optional<std::array<std::uint8_t, 4>> parse_v4(std::string_view text) {
    std::array<std::uint8_t, 4> out{};
    for (std::size_t part = 0; part < 4; ++part) {
        const auto dot = part < 3 ? text.find('.') : text.size();
        if (dot == std::string_view::npos || dot == 0 || dot > 3) return std::nullopt;
        const std::string_view digits = text.substr(0, dot);
        unsigned value = 0;
        auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        // from_chars stops at the first character that is no digit, so the end check is what
        // refuses 1a, or a fifth part left over in the last one.
        if (error != std::errc() || end != digits.data() + digits.size() || value > 255) return std::nullopt;
        out[part] = static_cast<std::uint8_t>(value);
        text.remove_prefix(part < 3 ? dot + 1 : dot);
    }
    return out;
}

// Groups of hexadecimal digits between colons; a trailing dotted IPv4 part
// stands for the last two groups.
std::optional<std::vector<std::uint16_t>> parse_groups(std::string_view text) {
    std::vector<std::uint16_t> groups;
    // No groups is a valid answer here, as either side of :: may be empty.
    if (text.empty()) return groups;
    for (;;) {
        const auto colon = text.find(':');
        const std::string_view group = text.substr(0, colon);
        if (colon == std::string_view::npos && group.find('.') != std::string_view::npos) {
            auto v4 = parse_v4(group);
            if (!v4) return std::nullopt;
            groups.push_back(static_cast<std::uint16_t>((*v4)[0] << 8 | (*v4)[1]));
            groups.push_back(static_cast<std::uint16_t>((*v4)[2] << 8 | (*v4)[3]));
            return groups;
        }
        unsigned value = 0;
        auto [end, error] = std::from_chars(group.data(), group.data() + group.size(), value, 16);
        if (group.empty() || group.size() > 4 || error != std::errc() || end != group.data() + group.size())
            return std::nullopt;
        groups.push_back(static_cast<std::uint16_t>(value));
        if (colon == std::string_view::npos) return groups;
        text.remove_prefix(colon + 1);
    }
}

std::optional<std::array<std::uint16_t, 8>> parse_v6(std::string_view text) {
    if (const auto zone = text.find('%'); zone != std::string_view::npos) text = text.substr(0, zone);
    const auto gap = text.find("::");
    std::optional<std::vector<std::uint16_t>> head, tail;
    if (gap == std::string_view::npos) {
        head = parse_groups(text);
        tail.emplace();
    } else {
        head = parse_groups(text.substr(0, gap));
        tail = parse_groups(text.substr(gap + 2));
    }
    if (!head || !tail) return std::nullopt;
    // A dotted part may only end the address.
    if (gap != std::string_view::npos && text.substr(0, gap).find('.') != std::string_view::npos) return std::nullopt;
    const std::size_t given = head->size() + tail->size();
    // Without :: all eight groups must be given; with it at most seven, as it stands for at least
    // one group of zeros. The copies below rely on this to stay within the eight places.
    if (gap == std::string_view::npos ? given != 8 : given > 7) return std::nullopt;
    std::array<std::uint16_t, 8> out{};
    std::copy(head->begin(), head->end(), out.begin());
    // The tail is set against the end and the untouched middle stays zero: 2001:db8::1 fills
    // places 0, 1 and 7.
    std::copy(tail->begin(), tail->end(), out.end() - static_cast<std::ptrdiff_t>(tail->size()));
    return out;
}

std::string dotted(std::uint32_t v4) {
    return std::to_string(v4 >> 24) + "." + std::to_string(v4 >> 16 & 0xff) + "." + std::to_string(v4 >> 8 & 0xff) +
           "." + std::to_string(v4 & 0xff);
}

std::string hex(std::uint16_t value) {
    char buffer[8];
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, 16);
    (void)error;
    // to_chars writes no terminating zero, so the length comes from end.
    return std::string(buffer, end);
}

}  // namespace

std::string address_key(std::string_view address) {
    if (auto v4 = parse_v4(address))
        return dotted(std::uint32_t{(*v4)[0]} << 24 | std::uint32_t{(*v4)[1]} << 16 | std::uint32_t{(*v4)[2]} << 8 |
                      (*v4)[3]);
    auto v6 = parse_v6(address);
    if (!v6) return std::string(address);
    const auto& g = *v6;
    // The mapped form must give the same key as the plain one: c000 and 0201 in the last two
    // groups become 192.0.2.1.
    if (g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0xffff)
        return dotted(std::uint32_t{g[6]} << 16 | g[7]);
    return hex(g[0]) + ":" + hex(g[1]) + ":" + hex(g[2]) + ":" + hex(g[3]) + "::/64";
}

}  // namespace wvl::party

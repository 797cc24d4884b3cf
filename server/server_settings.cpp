/*
 * Refuses a wrong server configuration by throwing ValidationError at the first mismatch.
 * validate_server compares the ports, then asks is_within_tree about the update directory, then
 * compares the parts split_base_url takes from the address. Directories go through resolve_path
 * first, so a symbolic link into the developer tree is judged by where it leads.
 */
#include "server/server_settings.h"

#include <algorithm>
#include <deque>
#include <system_error>
#include <vector>

#include "core/number_text.h"
#include "core/settings.h"
#include "core/text.h"
#include "core/validation_error.h"

namespace wvl {
namespace fs = std::filesystem;

namespace {

constexpr int MAX_LINK_HOPS = 40;

std::vector<fs::path> components(const fs::path& path) {
    std::vector<fs::path> out;
    for (const auto& part : path)
        if (!part.empty()) out.push_back(part);
    return out;
}

}  // namespace

// Keeps a queue of components still to place and puts a link's target in front of the rest. With
// /srv/cur linking to releases/7, /srv/cur/a queues releases, 7 and a, and ends as
// /srv/releases/7/a.
fs::path resolve_path(const fs::path& path) {
    const fs::path absolute = fs::absolute(path);
    fs::path result = absolute.root_path();
    std::deque<fs::path> pending;
    for (const auto& part : absolute.relative_path()) pending.push_back(part);
    int hops = 0;
    while (!pending.empty()) {
        const fs::path part = pending.front();
        pending.pop_front();
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // The links in `result` were followed on the way, so this is the parent of the target,
            // not of the link. At the root, parent_path gives the root again.
            result = result.parent_path();
            continue;
        }
        const fs::path candidate = result / part;
        std::error_code ec;
        const auto status = fs::symlink_status(candidate, ec);
        // The hop bound ends link cycles: after 40 links, further ones are kept as plain names.
        if (!ec && fs::is_symlink(status) && hops < MAX_LINK_HOPS) {
            const fs::path target = fs::read_symlink(candidate, ec);
            if (!ec) {
                ++hops;
                // An absolute target starts again from its root; a relative one continues from the
                // directory that holds the link.
                if (target.is_absolute()) result = target.root_path();
                const fs::path rest = target.relative_path();
                std::vector<fs::path> parts(rest.begin(), rest.end());
                pending.insert(pending.begin(), parts.begin(), parts.end());
                continue;
            }
        }
        result = candidate;
    }
    return result;
}

bool is_within_tree(const fs::path& dir, const fs::path& tree) {
    const auto dir_parts = components(resolve_path(dir));
    const auto tree_parts = components(resolve_path(tree));
    // Needed before std::equal, which would otherwise read past the end of dir_parts. Comparing
    // components keeps /opt/warvel-dev2 outside /opt/warvel-dev, which a text prefix would not.
    if (tree_parts.size() > dir_parts.size()) return false;
    return std::equal(tree_parts.begin(), tree_parts.end(), dir_parts.begin());
}

BaseUrl split_base_url(std::string_view url) {
    BaseUrl parts;
    const UrlParts split = split_url(url);
    parts.scheme = ascii_lower(split.scheme);
    if (!split.has_authority) return parts;
    std::string_view authority = split.authority;
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        parts.has_userinfo = true;
        authority.remove_prefix(at + 1);
    }
    std::string_view host = authority;
    std::string_view port;
    bool has_port = false;
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        // Brackets are handled apart because an IPv6 literal has colons of its own. In
        // "[::1]:8766" `close` is 4, so the host is "::1" and the port starts at index 6.
        host = authority.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
        if (close != std::string_view::npos && close + 1 < authority.size() && authority[close + 1] == ':') {
            port = authority.substr(close + 2);
            has_port = true;
        }
    } else if (const auto sep = authority.rfind(':'); sep != std::string_view::npos) {
        host = authority.substr(0, sep);
        port = authority.substr(sep + 1);
        has_port = true;
    }
    parts.host = ascii_lower(host);
    // An empty port, as in "host:", counts as none and leaves -1.
    if (has_port && !port.empty()) {
        // Five digits still allow 65536 to 99999, which the range test below refuses.
        const bool digits = port.size() <= 5 && std::all_of(port.begin(), port.end(), is_ascii_digit);
        const int value = digits ? parse_integer<int>(port).value_or(-1) : -1;
        if (!digits || value > 65535)
            throw ValidationError("Porta inválida no endereço: \"" + std::string(port) +
                                  "\" (use um número de 0 a 65535).");
        parts.port = value;
    }
    return parts;
}

void validate_server(int port, int update_port, const fs::path& update_dir, std::string_view base_url) {
    if (port != SERVER_PORT || update_port != SERVER_UPDATE_PORT)
        throw ValidationError("O servidor público requer portas 8765/8766.");
    if (is_within_tree(update_dir, fs::path(DEVELOPER_TREE)))
        throw ValidationError("O servidor público não pode usar arquivos do DEV.");
    const BaseUrl url = split_base_url(base_url);
    // An address without a port has -1 and is refused, so 8766 must be written out. split_base_url
    // lowers the host, so the constant is lowered too.
    if (url.port != SERVER_UPDATE_PORT || url.scheme != "https" || url.host != ascii_lower(DEFAULT_SERVER) ||
        url.has_userinfo)
        throw ValidationError("Endereço de atualizações fora do canal público.");
}

}  // namespace wvl

#include "server/bus/bus_address.h"

#include <charconv>
#include <cstdlib>

#include "core/file_read.h"

namespace wvl::bus {
namespace {

[[noreturn]] void fail(const std::string& why) { throw BusAddressError("endereço do Redis inválido: " + why); }

int read_number(std::string_view text, int least, int most, const char* what) {
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < least || value > most)
        fail(std::string(what) + " \"" + std::string(text) + "\"");
    return value;
}

std::string unescape(std::string_view text, const char* what) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        unsigned value = 0;
        if (i + 2 >= text.size()) fail(std::string("escape cortado em ") + what);
        const auto [end, error] = std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
        if (error != std::errc() || end != text.data() + i + 3) fail(std::string("escape inválido em ") + what);
        out += static_cast<char>(value);
        i += 2;
    }
    return out;
}

}  // namespace

BusAddress parse_bus_address(std::string_view url) {
    BusAddress address;
    if (url.starts_with("unix://")) {
        const std::string_view path = url.substr(7);
        if (!path.starts_with('/')) fail("unix:// precisa de um caminho absoluto");
        address.socket = std::filesystem::path(std::string(path));
        return address;
    }
    if (!url.starts_with("redis://")) fail("use redis://HOST[:PORTA][/BANCO] ou unix:///CAMINHO");
    std::string_view rest = url.substr(8);
    const std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    if (slash != std::string_view::npos) {
        const std::string_view database = rest.substr(slash + 1);
        if (!database.empty()) address.database = read_number(database, 0, 1 << 20, "banco");
    }
    // The last '@': a password may hold one escaped or not.
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        const std::string_view credentials = authority.substr(0, at);
        authority = authority.substr(at + 1);
        const std::size_t colon = credentials.find(':');
        address.user = unescape(credentials.substr(0, colon), "usuário");
        if (colon != std::string_view::npos) address.password = unescape(credentials.substr(colon + 1), "senha");
    }
    std::string_view port;
    if (authority.starts_with('[')) {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) fail("falta ] no endereço IPv6");
        address.host = std::string(authority.substr(1, close - 1));
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty() && !after.starts_with(':')) fail("lixo depois do endereço IPv6");
        if (!after.empty()) port = after.substr(1);
    } else {
        const std::size_t colon = authority.find(':');
        address.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    }
    if (address.host.empty()) fail("falta o host");
    if (address.host.find_first_of(" \t\r\n") != std::string::npos) fail("espaço no host");
    if (!port.empty() || authority.ends_with(':')) address.port = read_number(port, 1, 65535, "porta");
    return address;
}

std::string describe(const BusAddress& address) {
    if (address.is_socket()) return "unix://" + address.socket.string();
    const bool ipv6 = address.host.find(':') != std::string::npos;
    return "redis://" + (ipv6 ? "[" + address.host + "]" : address.host) + ":" + std::to_string(address.port) + "/" +
           std::to_string(address.database);
}

std::optional<std::string> process_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

BusAddress bus_address_from_command_line(std::string_view url, const EnvLookup& env) {
    BusAddress address = parse_bus_address(url);
    if (!address.password.empty())
        throw BusAddressError(
            "a senha do Redis não vai na linha de comando, que qualquer usuário da máquina vê: "
            "ponha-a num arquivo e dê o caminho em WVL_BUS_PASSWORD_FILE");
    if (const auto file = env("WVL_BUS_PASSWORD_FILE"); file && !file->empty()) {
        std::optional<std::string> bytes = read_file_bytes(*file);
        if (!bytes) throw BusAddressError("não consegui ler a senha do Redis em " + *file);
        if (bytes->ends_with('\n')) bytes->pop_back();
        if (bytes->ends_with('\r')) bytes->pop_back();
        if (bytes->empty()) throw BusAddressError("o arquivo da senha do Redis está vazio: " + *file);
        address.password = std::move(*bytes);
    } else if (const auto password = env("WVL_BUS_PASSWORD"); password && !password->empty()) {
        address.password = *password;
    }
    return address;
}

}  // namespace wvl::bus

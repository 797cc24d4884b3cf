#pragma once

// Where a node finds Redis, the bus between the service's nodes:
//   redis://[user][:password@]host[:port][/db]   (host a name, IPv4 or [IPv6])
//   unix:///absolute/path/redis.sock
// A password never comes from the command line, which `ps` shows to every
// user of the machine: it comes from the file WVL_BUS_PASSWORD_FILE names
// (a systemd credential, say) or from WVL_BUS_PASSWORD, and no log line,
// error or description ever holds it.

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace wvl::bus {

struct BusAddress {
    std::string host;  // empty for a socket path
    int port = 6379;
    std::filesystem::path socket;  // unix:// addresses
    int database = 0;
    std::string user;      // Redis 6 ACL user; empty: the default user
    std::string password;  // empty: no AUTH
    bool is_socket() const { return !socket.empty(); }
};

// A fault in the address or the password's source, said to the operator.
struct BusAddressError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Reads an address, percent-escapes in the user and password undone.
// Throws BusAddressError; its text never repeats the password.
BusAddress parse_bus_address(std::string_view url);

// The address for the log: the URL without user or password.
std::string describe(const BusAddress& address);

using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
// The process environment.
std::optional<std::string> process_env(const char* name);

// The address given as --bus: one that carries a password is refused, and
// the password comes from the file WVL_BUS_PASSWORD_FILE names (one
// trailing line break dropped), else from WVL_BUS_PASSWORD, else none.
BusAddress bus_address_from_command_line(std::string_view url, const EnvLookup& env = process_env);

}  // namespace wvl::bus

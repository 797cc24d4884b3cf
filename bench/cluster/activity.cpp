/*
 * Takes single readings of running totals from PostgreSQL, Redis and /proc; a caller subtracts two
 * of them to get the work done in between. No state is kept from one call to the next, and each
 * reader opens and releases what it needs. The Redis reader goes through the loopback connection
 * helper, whose read timeout keeps a silent server from blocking it for good. Redis figures that
 * cannot be read stay zero, and a process without a task folder gives an empty map.
 */
#include "bench/cluster/activity.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "server/store.h"

namespace wvl::bench {

PostgresActivity postgres_activity(const std::string& uri) {
    PostgresActivity out;
    auto connection = store::open_source(uri)->connect();
    // The statistics a session reads are a snapshot of when it first looked: a new connection each time.
    auto total = connection->query(
        "SELECT (xact_commit + xact_rollback)::bigint FROM pg_stat_database WHERE datname = 'warvel'");
    // Without a row for that database the count stays 0.
    if (!total.empty()) out.transactions = static_cast<double>(total.integer(0, 0));
    auto tables =
        connection->query("SELECT relname, (n_tup_ins + n_tup_upd + n_tup_del)::bigint FROM pg_stat_user_tables");
    for (std::size_t i = 0; i < tables.size(); ++i)
        out.writes[tables.text(i, 0)] = static_cast<double>(tables.integer(i, 1));
    return out;
}

int connect_loopback(unsigned short port, int wait_seconds) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // On success the open descriptor passes to the caller, who must close it.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    // Set after the connect, so it bounds each read and not the connecting.
    timeval wait{wait_seconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    return fd;
}

RedisActivity redis_activity(unsigned short port) {
    RedisActivity out;
    const int fd = connect_loopback(port, 2);
    if (fd < 0) return out;
    std::string reply;
    // Redis also takes a plain text line as a command, so no protocol framing is needed.
    const std::string command = "INFO stats\r\n";
    if (::write(fd, command.data(), command.size()) == static_cast<ssize_t>(command.size())) {
        char chunk[4096];
        // The reply is one bulk string; its last field comes well after the ones read here.
        while (reply.find("total_net_output_bytes:") == std::string::npos ||
               reply.find('\n', reply.find("total_net_output_bytes:")) == std::string::npos) {
            // Zero means the server closed and a negative result covers the timeout; either way
            // the fields that did arrive are still used.
            const ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n <= 0) break;
            reply.append(chunk, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    // atof stops at the line's end, and a field absent from the reply counts as 0.
    auto field = [&](const std::string& name) {
        const auto at = reply.find(name + ":");
        return at == std::string::npos ? 0.0 : std::atof(reply.c_str() + at + name.size() + 1);
    };
    out.commands = field("total_commands_processed");
    out.bytes_in = field("total_net_input_bytes");
    out.bytes_out = field("total_net_output_bytes");
    return out;
}

std::map<pid_t, double> thread_cpu(pid_t pid) {
    std::map<pid_t, double> out;
    const std::string folder = "/proc/" + std::to_string(pid) + "/task";
    DIR* tasks = ::opendir(folder.c_str());
    if (!tasks) return out;
    const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    while (dirent* entry = ::readdir(tasks)) {
        const pid_t tid = static_cast<pid_t>(std::atol(entry->d_name));
        // The "." and ".." entries convert to 0 and are skipped here.
        if (tid <= 0) continue;
        std::ifstream in(folder + "/" + entry->d_name + "/stat");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto close = text.rfind(')');
        // A thread may end between the listing and the read; its text is then empty and it gets no
        // entry.
        if (close == std::string::npos) continue;
        std::istringstream fields(text.substr(close + 2));
        std::string value;
        double used = 0;
        for (int i = 3; i <= 15 && fields >> value; ++i)
            if (i == 14 || i == 15) used += std::atof(value.c_str());
        // Ticks become seconds: at 100 ticks a second, 250 give 2.5.
        out[tid] = used / ticks;
    }
    ::closedir(tasks);
    return out;
}

}  // namespace wvl::bench

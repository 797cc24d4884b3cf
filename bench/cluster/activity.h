#pragma once

// What the shared engines do for the service, as counters read before and
// after a measurement: PostgreSQL's transactions and row writes per table
// (its statistics views), Redis's commands and bytes (INFO), and each
// thread's CPU in a node, the basis for what a larger node or service holds.

#include <sys/types.h>

#include <map>
#include <string>

namespace wvl::bench {

struct PostgresActivity {
    double transactions = 0;               // committed and rolled back, database "warvel"
    std::map<std::string, double> writes;  // rows inserted, updated or deleted, per table
};
PostgresActivity postgres_activity(const std::string& uri);

struct RedisActivity {
    double commands = 0;
    double bytes_in = 0;
    double bytes_out = 0;
};
RedisActivity redis_activity(unsigned short port);

// A blocking TCP connection to 127.0.0.1:port whose reads give up after
// `wait_seconds`; -1 when it is refused.
int connect_loopback(unsigned short port, int wait_seconds);

// CPU seconds per thread id.
std::map<pid_t, double> thread_cpu(pid_t pid);

}  // namespace wvl::bench

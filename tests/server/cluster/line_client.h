#pragma once

// A player as the cluster tests drive it: a TLS connection to one node that
// signs in by password or by the resume token of its last sign-in, then
// sends heartbeats with the figures the test chooses (five a second) and
// roster requests (two a second), as the real client does, and keeps every
// line it receives with the monotonic time it came. One thread of its own;
// every call is safe from the test's thread.

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/json_writer.h"

namespace wvl::test {

using Clock = std::chrono::steady_clock;

struct Account {
    std::string login;
    std::string password;
};

struct Received {
    Json message;
    Clock::time_point at;
    int connection = 0;  // which connect() of this client it came on, from 1
};

struct Figures {
    std::int64_t rtt_ms = 40;
    std::int64_t avg_rtt_ms = 40;
    std::int64_t jitter_ms = 2;
    double loss_pct = 0.0;
};

class LineClient {
public:
    LineClient(std::string player_name, Account account);
    ~LineClient();
    LineClient(const LineClient&) = delete;
    LineClient& operator=(const LineClient&) = delete;

    struct Connect {
        Json party = Json{{"action", "lobby"}};
        bool by_token = false;             // the last ready's resume_token instead of the password
        std::string source = "127.0.0.1";  // the local address to connect from
        std::string preface;               // bytes sent before TLS (a PROXY header)

        Connect& into(Json request) {
            party = std::move(request);
            return *this;
        }
        Connect& resuming() {
            by_token = true;
            return *this;
        }
        Connect& from(std::string address, std::string header = {}) {
            source = std::move(address);
            preface = std::move(header);
            return *this;
        }
    };
    // Closes the connection it holds (without `leave`) and opens a new one
    // to 127.0.0.1:port; returns at once.
    void connect(int port, Connect how);
    // The new connection's first line (ready, error...), or null when it
    // ended first or nothing came within `limit`.
    Json answer(std::chrono::milliseconds limit = std::chrono::seconds(20));
    Json sign_in(int port, Connect how) {
        connect(port, std::move(how));
        return answer();
    }

    // The figures of the heartbeats from now on; `encode_time` puts the
    // milliseconds since this client was made (plus one) in `jitter_ms`, so
    // a mate's roster tells how old the figure it shows is.
    void set_figures(Figures figures, bool encode_time = false);
    Clock::time_point made() const { return _made; }
    void leave();  // sends `leave`, then closes
    void drop();   // closes without `leave`, as a lost link does

    const std::string& name() const { return _name; }
    std::string party_id() const;
    std::string party_code() const;
    // The connection's stream has ended (the server closed it or we did).
    bool closed() const;
    int connections() const;

    std::vector<Received> lines() const;
    // Waits until `done` holds for the lines received so far.
    bool wait(const std::function<bool(const std::vector<Received>&)>& done,
              std::chrono::milliseconds limit = std::chrono::seconds(15)) const;
    // The first message of the type received at or after `since`, null when
    // none came within `limit`.
    Json wait_type(const std::string& type, Clock::time_point since = {},
                   std::chrono::milliseconds limit = std::chrono::seconds(15)) const;
    // The newest roster, null before one.
    Json last_roster() const;
    bool wait_roster(const std::function<bool(const Json& roster)>& done,
                     std::chrono::milliseconds limit = std::chrono::seconds(15)) const;
    bool wait_closed(std::chrono::milliseconds limit = std::chrono::seconds(15)) const;

    struct Session;  // one connection, on the client's thread

private:
    // The connection of the moment, taken under the lock.
    std::shared_ptr<Session> current();
    void record(const std::shared_ptr<Session>& session, Json message);
    void ended(const std::shared_ptr<Session>& session);

    const std::string _name;
    const Account _account;
    const std::string _instance;
    const Clock::time_point _made = Clock::now();
    std::unique_ptr<asio::io_context> _io;
    using Work = asio::executor_work_guard<asio::io_context::executor_type>;
    std::unique_ptr<Work> _work;
    std::thread _thread;

    mutable std::mutex _mutex;
    mutable std::condition_variable _changed;
    std::vector<Received> _lines;
    std::shared_ptr<Session> _session;
    int _connections = 0;
    std::string _token;
    Json _party;
    Figures _figures;
    bool _encode_time = false;
};

// Whether a message is a piece of a party's news about a member.
bool is_news(const Json& message);
// "type name" of each piece of news about others than `self` received at
// or after `since`, in the order received.
std::vector<std::string> news_of(const std::vector<Received>& lines, const std::string& self,
                                 Clock::time_point since = {});

}  // namespace wvl::test

#pragma once

// The client's link to the party server for the whole life of the program:
// one background thread with its own asynchronous loop that signs in, keeps
// a session with heartbeats, roster requests and a receiver, reconnects when
// asked and retries after failures. It reports only through the event queue
// and is steered only through reconnect() and stop().

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/events/event_queue.h"
#include "link/link_settings.h"
#include "protocol/link_metrics.h"

namespace wvl {

class Connection;

// How every log line of a lost link starts; the client's log counts the
// repeats of such lines instead of writing each one.
inline constexpr std::string_view LINK_FAILURE_PREFIX = "Conexão perdida: ";

// Time limits and intervals of the link. The defaults are the product's;
// tests pass shorter ones.
struct LinkTimings {
    using ms = std::chrono::milliseconds;
    ms connect_limit{5000};     // TCP connect and TLS handshake together
    ms answer_limit{12000};     // the server's answer to `auth`
    ms retry_delay{500};        // after a link error
    ms credentials_wait{1000};  // between prompts while nothing to sign in with
    ms roster_interval{500};
    ms supervision{100};      // how often a session and the refused state look at the flags
    ms close_limit{1000};     // each of the two waits at the end of a session: the tasks, the TLS close
    ms silence_limit{10000};  // after the handshake, the longest the server may send no line at all
    // Replaces the settings' heartbeat interval when set.
    std::optional<ms> heartbeat_interval;
};

class NetworkThread {
public:
    // Asked afresh before every connection.
    using SettingsSource = std::function<LinkSettings()>;
    using LogSink = std::function<void(std::string_view)>;

    // The thread shares the queue; the settings source and the log sink must
    // outlive it. The log sink defaults to client.log.
    NetworkThread(std::shared_ptr<EventQueue> event_queue, SettingsSource get_settings, LinkTimings timings = {},
                  LogSink log = {});
    // Stops the thread and waits for it without a bound. An owner that cannot
    // wait (see wait_for) leaves the process without destroying the object.
    ~NetworkThread();
    NetworkThread(const NetworkThread&) = delete;
    NetworkThread& operator=(const NetworkThread&) = delete;

    void start();
    void reconnect();
    void stop();
    bool is_running() const;
    // Waits for the thread to end, at most `bound`; true when it has ended.
    bool wait_for(std::chrono::milliseconds bound);

    const std::string& instance_id() const { return _instance_id; }

    // Connects to `port` instead of the client's fixed one; for tests, whose
    // servers listen on free ports so that they run side by side. Call before
    // start().
    void use_port(int port) { _port = port; }

private:
    struct Tasks;

    void run() noexcept;
    asio::awaitable<void> main_loop();
    asio::awaitable<void> wait_for_request();
    asio::awaitable<void> session(const LinkSettings& settings);
    asio::awaitable<void> handshake(Connection& connection, const LinkSettings& settings);
    // True when the session ended on a reconnect request.
    asio::awaitable<bool> supervise(Tasks& tasks);
    asio::awaitable<void> clean_up(Connection& connection, Tasks& tasks, bool farewell);
    asio::awaitable<void> heartbeat_loop(Connection& connection, std::chrono::steady_clock::duration interval);
    asio::awaitable<void> roster_loop(Connection& connection);
    asio::awaitable<void> receiver(Connection& connection);
    void handle_message(const Json& message);
    void pong(const Json& message);

    void put_event(Event event);
    void reset_metrics();
    void calculate_metrics();
    static double monotonic_seconds();

    std::shared_ptr<EventQueue> _event_queue;
    SettingsSource _get_settings;
    LinkTimings _timings;
    LogSink _log;
    const std::string _instance_id;
    std::optional<int> _port;

    // Network-thread state.
    std::optional<std::string> _active_party_id;
    // The resume token of the last password sign-in, kept in memory only and
    // only for the login and password it was issued to.
    struct ResumeToken {
        std::string token;
        std::string login;
        std::string password;
    };
    std::optional<ResumeToken> _resume;
    std::int64_t _generation = 0;
    LinkMeter _meter;
    std::chrono::steady_clock::time_point _last_heard;  // the server's last line

    // The only state both threads write.
    std::atomic<bool> _stop_event{false};
    std::atomic<bool> _reconnect_event{false};

    std::thread _thread;
    mutable std::mutex _state_mutex;
    std::condition_variable _ended;
    bool _running = false;
};

}  // namespace wvl

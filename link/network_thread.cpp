/*
 * Runs the link on one background thread: start() launches run(), whose io_context drives
 * main_loop() until a stop is requested. Each round fetches the settings, runs one session and
 * turns a failure into events and a wait. Other threads steer it through two atomic flags that are
 * polled, so a request takes effect at the next check, not at once.
 */
#include "link/network_thread.h"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <exception>

#include "core/log.h"
#include "core/text.h"
#include "link/transport.h"
#include "protocol/async_helpers.h"
#include "protocol/link_error.h"

namespace wvl {

NetworkThread::NetworkThread(std::shared_ptr<EventQueue> event_queue, SettingsSource get_settings, LinkTimings timings,
                             LogSink log)
    : _event_queue(std::move(event_queue)),
      _get_settings(std::move(get_settings)),
      _timings(timings),
      _log(log ? std::move(log) : LogSink([](std::string_view line) { wvl::log(line); })),
      _instance_id(uuid4_hex()) {}

NetworkThread::~NetworkThread() {
    stop();
    if (_thread.joinable()) _thread.join();
}

void NetworkThread::start() {
    {
        std::lock_guard lock(_state_mutex);
        if (_running || _thread.joinable()) return;
        // Set before the thread exists, so a wait_for() right after start() does not take it for
        // already ended.
        _running = true;
    }
    _thread = std::thread([this] { run(); });
}

void NetworkThread::reconnect() { _reconnect_event = true; }

void NetworkThread::stop() {
    // Stop first: a session that sees both flags ends on the stop request.
    _stop_event = true;
    _reconnect_event = true;
}

bool NetworkThread::is_running() const {
    std::lock_guard lock(_state_mutex);
    return _running;
}

bool NetworkThread::wait_for(std::chrono::milliseconds bound) {
    {
        std::unique_lock lock(_state_mutex);
        if (!_ended.wait_for(lock, bound, [this] { return !_running; })) return false;
    }
    // The network thread must not join itself. For other callers the join is short, as run() has
    // only its notification left.
    if (_thread.joinable() && _thread.get_id() != std::this_thread::get_id()) _thread.join();
    return true;
}

void NetworkThread::run() noexcept {
    try {
        asio::io_context io;
        asio::co_spawn(io, main_loop(), [this](const std::exception_ptr& error) {
            if (!error) return;
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                _log(std::string(LINK_FAILURE_PREFIX) + e.what());
            } catch (...) {
            }
        });
        io.run();
    } catch (...) {
    }
    {
        // Changed under the mutex so that a waiter cannot miss it between testing the flag and
        // going to sleep.
        std::lock_guard lock(_state_mutex);
        _running = false;
    }
    _ended.notify_all();
}

asio::awaitable<void> NetworkThread::main_loop() {
    bool warned = false;  // server_down already raised since the last normal session end
    while (!_stop_event) {
        // Cleared before the settings are read: a request arriving after the read stays set and
        // ends the new session, which leads to a fresh read.
        _reconnect_event = false;
        std::exception_ptr failure;
        try {
            LinkSettings settings = _get_settings();
            if (settings.player_name.empty() || settings.server_host.empty() || !has_credentials(settings)) {
                // Set before the event, because put_event stamps each record with the current
                // generation.
                _generation = settings.generation;
                put_event(events::Connection{
                    false, settings.accounts() ? "Entre na sua conta." : "Preencha nome, servidor e senha."});
                co_await sleep_for(_timings.credentials_wait);
                continue;
            }
            _generation = settings.generation;
            put_event(events::Connection{false, "Conectando..."});
            co_await session(settings);
            warned = false;
            continue;
        } catch (...) {
            // Kept for later because the waits below use co_await, which a catch block does not
            // allow.
            failure = std::current_exception();
        }

        bool refused = false;
        std::string text;
        try {
            std::rethrow_exception(failure);
        } catch (const Refusal& refusal) {
            refused = true;
            text = refusal.what();
        } catch (const std::exception& error) {
            text = error.what();
        } catch (...) {
            text = "erro desconhecido";
        }

        put_event(events::ClearRoster{});
        if (refused) {
            put_event(events::Connection{false, text});
            _log("Autenticação recusada: " + text);
            co_await wait_for_request();
        } else {
            put_event(events::Connection{false, "Servidor indisponível · " + text});
            _log(std::string(LINK_FAILURE_PREFIX) + text);
            // Three failed attempts in a row give three Connection events but one ServerDown. Only
            // a session that returns without throwing arms it again.
            if (!warned) {
                put_event(events::ServerDown{});
                warned = true;
            }
            co_await sleep_for(_timings.retry_delay);
        }
    }
}

asio::awaitable<void> NetworkThread::wait_for_request() {
    while (!_stop_event && !_reconnect_event) co_await sleep_for(_timings.supervision);
}

void NetworkThread::put_event(Event event) { _event_queue->put(EventRecord{std::move(event), _generation}); }

void NetworkThread::reset_metrics() { _meter.reset(); }

void NetworkThread::calculate_metrics() { _meter.calculate(monotonic_seconds()); }

double NetworkThread::monotonic_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace wvl

#include "link/network_thread.h"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <exception>

#include "core/log.h"
#include "core/text.h"
#include "link/async_helpers.h"
#include "link/link_error.h"
#include "link/transport.h"

namespace wvl {

NetworkThread::NetworkThread(std::shared_ptr<EventQueue> event_queue, ConfigSource get_config, LinkTimings timings,
                             LogSink log)
    : event_queue_(std::move(event_queue)),
      get_config_(std::move(get_config)),
      timings_(timings),
      log_(log ? std::move(log) : LogSink([](std::string_view line) { wvl::log(line); })),
      instance_id_(uuid4_hex()) {}

NetworkThread::~NetworkThread() {
    stop();
    if (thread_.joinable()) thread_.join();
}

void NetworkThread::start() {
    {
        std::lock_guard lock(state_mutex_);
        if (running_ || thread_.joinable()) return;
        running_ = true;
    }
    thread_ = std::thread([this] { run(); });
}

void NetworkThread::reconnect() { reconnect_event_ = true; }

void NetworkThread::stop() {
    // Stop first: a session that sees both flags ends on the stop request.
    stop_event_ = true;
    reconnect_event_ = true;
}

bool NetworkThread::is_running() const {
    std::lock_guard lock(state_mutex_);
    return running_;
}

bool NetworkThread::wait_for(std::chrono::milliseconds bound) {
    {
        std::unique_lock lock(state_mutex_);
        if (!ended_.wait_for(lock, bound, [this] { return !running_; })) return false;
    }
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    return true;
}

void NetworkThread::run() noexcept {
    try {
        asio::io_context io;
        asio::co_spawn(io, main_loop(), [this](std::exception_ptr error) {
            if (!error) return;
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                log_(std::string("Conexão perdida: ") + e.what());
            } catch (...) {
            }
        });
        io.run();
    } catch (...) {
    }
    {
        std::lock_guard lock(state_mutex_);
        running_ = false;
    }
    ended_.notify_all();
}

asio::awaitable<void> NetworkThread::main_loop() {
    bool warned = false;  // server_down already raised since the last normal session end
    while (!stop_event_) {
        reconnect_event_ = false;
        std::exception_ptr failure;
        try {
            ClientConfig config = get_config_();
            if (config.player_name.empty() || config.server_host.empty() || !has_credentials(config)) {
                generation_ = config.generation;
                put_event(events::Connection{false, config.auth_mode == "accounts" ? "Entre na sua conta."
                                                                                   : "Preencha nome, servidor e senha."});
                co_await sleep_for(timings_.credentials_wait);
                continue;
            }
            generation_ = config.generation;
            put_event(events::Connection{false, "Conectando..."});
            co_await session(config);
            warned = false;
            continue;
        } catch (...) {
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
            log_("Autenticação recusada: " + text);
            co_await wait_for_request();
        } else {
            put_event(events::Connection{false, "Servidor indisponível · " + text});
            log_("Conexão perdida: " + text);
            if (!warned) {
                put_event(events::ServerDown{});
                warned = true;
            }
            co_await sleep_for(timings_.retry_delay);
        }
    }
}

asio::awaitable<void> NetworkThread::wait_for_request() {
    while (!stop_event_ && !reconnect_event_) co_await sleep_for(timings_.supervision);
}

void NetworkThread::put_event(Event event) {
    event_queue_->put(EventRecord{std::move(event), generation_});
}

void NetworkThread::reset_metrics() { meter_.reset(); }

void NetworkThread::calculate_metrics() { meter_.calculate(monotonic_seconds()); }

double NetworkThread::monotonic_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace wvl

// The session half of NetworkThread: handshake, the three tasks, their
// supervision and the reaction to every server message.

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include <array>
#include <string_view>

#include "core/settings.h"
#include "link/connection.h"
#include "link/network_thread.h"
#include "link/transport.h"
#include "protocol/async_helpers.h"
#include "protocol/link_error.h"
#include "protocol/party_request.h"
#include "protocol/wire.h"

namespace wvl {

using namespace asio::experimental::awaitable_operators;

namespace {

// Message types that handle_message drops unless their party_id equals the active party's; with no
// active party it drops all of them.
constexpr std::array<std::string_view, 6> PARTY_SCOPED = {
    "roster", "player_left", "player_stable", "player_lagging", "player_reconnected", "player_disconnected"};

// A member for an event: as received, or the default when absent.
Json member_or(const Json& message, std::string_view name, const Json& fallback) {
    // A member present as null comes back as null; only an absent one takes the default.
    auto it = message.find(name);
    return it == message.end() ? fallback : *it;
}

std::string text_or(const Json& message, std::string_view name, const std::string& fallback) {
    return message.contains(name) ? inserted_text(message, name) : fallback;
}

// Compares as double, so an integer and an equal floating-point number both match, while text or
// an absent member does not.
bool equals_protocol_version(const Json& reply) {
    auto it = reply.find("protocol_version");
    return it != reply.end() && it->is_number() && it->get<double>() == PROTOCOL_VERSION;
}

}  // namespace

// The three concurrent tasks of a session, and the farewell `leave` at its
// end, and how each ended.
struct NetworkThread::Tasks {
    // The value count is only the array size. The farewell slot stays unstarted until clean_up
    // uses it, and all_done skips slots that never started.
    enum Index : std::size_t { heartbeat, roster, receiver, farewell, count };
    struct Slot {
        asio::cancellation_signal signal;
        bool started = false;
        bool done = false;
        std::exception_ptr error;
    };
    // The completion handlers keep references into this array, so a Tasks object must stay in
    // place and outlive every task it started.
    std::array<Slot, count> slots;
    asio::steady_timer wake;  // cut short whenever a task ends

    explicit Tasks(const asio::any_io_executor& executor) : wake(executor) {}

    // Runs the task on the timer's executor. Its handler records the outcome, with a null error
    // for a normal end, and cancels the timer to wake the waiting loop. If nobody is waiting at
    // that moment the wake is lost, but both loops look at the done flags again after one step at
    // most.
    void spawn(Index index, asio::awaitable<void> task) {
        auto& slot = slots[index];
        slot.started = true;
        asio::co_spawn(wake.get_executor(), std::move(task),
                       asio::bind_cancellation_slot(slot.signal.slot(), [&slot, this](std::exception_ptr error) {
                           slot.done = true;
                           slot.error = std::move(error);
                           wake.cancel();
                       }));
    }
    bool any_done() const {
        for (const auto& slot : slots)
            if (slot.done) return true;
        return false;
    }
    bool all_done() const {
        for (const auto& slot : slots)
            if (slot.started && !slot.done) return false;
        return true;
    }
    // Only asks the tasks to end; each still finishes through its handler, so wait_all has to
    // follow. Terminal is the type a spawned coroutine reacts to by default.
    void cancel() {
        for (auto& slot : slots)
            if (slot.started && !slot.done) slot.signal.emit(asio::cancellation_type::terminal);
    }
    // Waits until every started task has ended or the deadline has passed.
    asio::awaitable<void> wait_all(std::chrono::steady_clock::time_point deadline,
                                   std::chrono::steady_clock::duration step) {
        while (!all_done() && std::chrono::steady_clock::now() < deadline) {
            // Wakes at the next step or the deadline, whichever is earlier. With 1000 ms allowed
            // and a step of 100, a round begun at 950 ms wakes at 1000, not 1050. A deadline of
            // time_point::max() simply gives one look per step.
            wake.expires_at(std::min(deadline, std::chrono::steady_clock::now() + step));
            co_await wake.async_wait(use_tuple);
        }
    }
};

// Runs one connection from validation to close. It returns normally after a reconnect or stop
// request and throws on anything else that ends it, which main_loop turns into a refusal or a
// retry. Party, metrics and roster are cleared before connecting, so nothing of the previous
// session carries over.
asio::awaitable<void> NetworkThread::session(const LinkSettings& settings) {
    validate_link(settings);
    _generation = settings.generation;
    _active_party_id.reset();
    reset_metrics();
    put_event(events::ClearRoster{});

    auto tls = client_tls(settings);
    auto executor = co_await asio::this_coro::executor;
    Connection connection(executor);
    // The first operation to succeed cancels the other, and index 1 means the time limit won. A
    // port from use_port() applies only here; validate_link has still checked the one in the
    // settings.
    auto opened = co_await (connection.open(settings.server_host, _port.value_or(settings.server_port), tls) ||
                            sleep_for(_timings.connect_limit));
    if (opened.index() == 1) throw LinkError("");
    if (const auto& error = std::get<0>(opened); !error.empty()) throw LinkError(error);

    // Declared after the connection, so it is destroyed first: the tasks hold references to the
    // connection.
    Tasks tasks(executor);
    std::exception_ptr failure;
    bool requested = false;  // ended on a reconnect request
    try {
        co_await handshake(connection, settings);
        // The override wins when set; otherwise the settings' seconds are converted, so 0.2
        // becomes 200 ms.
        auto interval = _timings.heartbeat_interval ? std::chrono::steady_clock::duration(*_timings.heartbeat_interval)
                                                    : std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                          std::chrono::duration<double>(settings.heartbeat_interval));
        // Starts the silence clock afresh. A value left from a session 30 s ago would exceed the
        // 10 s default limit at supervise's first check.
        _last_heard = std::chrono::steady_clock::now();
        tasks.spawn(Tasks::heartbeat, heartbeat_loop(connection, interval));
        tasks.spawn(Tasks::roster, roster_loop(connection));
        tasks.spawn(Tasks::receiver, receiver(connection));
        requested = co_await supervise(tasks);
    } catch (...) {
        // A catch block cannot contain co_await, so the failure is kept, the clean-up runs
        // outside, and the exception is rethrown afterwards.
        failure = std::current_exception();
    }
    // If the handshake failed, no task was started and this only closes the connection. A link
    // that failed on its own gets no `leave`, unless a stop was also requested.
    co_await clean_up(connection, tasks, requested || _stop_event);
    if (failure) std::rethrow_exception(failure);
}

// Sends `auth` and checks the one reply in order: type, account, protocol version, party. The kind
// of exception decides what follows: after a Refusal main_loop waits for a request, after a
// LinkError it retries by itself.
asio::awaitable<void> NetworkThread::handshake(Connection& connection, const LinkSettings& settings) {
    // A token counts only for the login and password it was issued to; changing either one sends
    // an empty token.
    const bool resumable =
        _resume && settings.accounts() && _resume->login == settings.login && _resume->password == settings.password;
    // Built before the co_await: g++ 12 mishandles temporaries of a
    // conditional inside an awaited expression.
    const std::string token = resumable ? _resume->token : std::string();
    Json auth = auth_payload(settings, VERSION, _instance_id, token);
    co_await send_json(connection, auth);
    // The operator waits for the first success, so a plain read that threw would be held back
    // until the time-out. Settling turns the exception into a value, and a broken link shows at
    // once.
    auto answer = co_await (settle(connection.read_line()) || sleep_for(_timings.answer_limit));
    // The operators flatten the settled variant: line, failure, time-out.
    if (answer.index() == 2) throw LinkError("");
    if (answer.index() == 1) std::rethrow_exception(std::get<1>(answer));
    Json reply = parse_line(std::get<0>(answer));

    auto type = reply.find("type");
    if (type == reply.end() || *type != "ready") {
        std::string message = text_or(reply, "message", "Acesso recusado.");
        put_event(events::AccountError{member_or(reply, "code", ""), member_or(reply, "message", "Acesso recusado.")});
        throw Refusal(message);
    }
    if (settings.accounts() && !is_set(reply, "account"))
        throw Refusal("Este servidor ainda não oferece acesso por conta.");
    if (!equals_protocol_version(reply))
        throw Refusal("O servidor ainda não está preparado para PTs por convite. Aguarde a ativação da versão 6.5.0.");

    std::optional<PartyDetails> party;
    if (is_set(reply, "party")) party = party_details(reply["party"]);  // invalid: a link error
    PartyRequest request = party_request(settings.party.to_json());
    // A lobby request must get no party and any other action must get one; `join` also compares
    // codes, so asking for one code and receiving a party with another is refused.
    bool mismatch = (party && request.action == "lobby") || (!party && request.action != "lobby") ||
                    (party && request.action == "join" && party->code != request.code);
    if (mismatch) throw Refusal("O servidor respondeu com uma PT diferente da solicitada.");

    if (party) _active_party_id = party->id;
    else _active_party_id.reset();
    // A password sign-in brings a token for the next connections of this run.
    if (auto token = reply.find("resume_token"); token != reply.end() && token->is_string() && !token->empty())
        _resume = ResumeToken{token->get<std::string>(), settings.login, settings.password};
    // These events go out only after every check has passed, so the GUI is never told of a party
    // that the handshake then refuses.
    put_event(events::AccountStatus{member_or(reply, "account", nullptr)});
    put_event(events::PartyReady{party ? party->to_json() : Json(nullptr)});
    put_event(events::Connection{true, "Conectado"});
}

// Returns true for a reconnect request and false when stopping or when a task ended without an
// error. A task's error or a silent server leaves as an exception.
asio::awaitable<bool> NetworkThread::supervise(Tasks& tasks) {
    while (!_stop_event) {
        if (_reconnect_event) {
            _reconnect_event = false;
            co_return true;
        }
        tasks.wake.expires_after(_timings.supervision);
        co_await tasks.wake.async_wait(use_tuple);
        if (tasks.any_done()) {
            // Slots are read in index order: if heartbeat and receiver both failed in one round,
            // the heartbeat's error is the one reported.
            for (const auto& slot : tasks.slots)
                if (slot.done && slot.error) std::rethrow_exception(slot.error);
            co_return false;
        }
        // A half-open connection gives no error for minutes: a server that
        // answers nothing, not even the heartbeats, is gone.
        if (std::chrono::steady_clock::now() - _last_heard > _timings.silence_limit)
            throw LinkError("Servidor não responde.");
    }
    co_return false;
}

asio::awaitable<void> NetworkThread::clean_up(Connection& connection, Tasks& tasks, bool farewell) {
    // Tasks end first, so `leave` is the last line of the session.
    tasks.cancel();
    if (farewell) {
        // The connection is a parameter, not a capture: the lambda object is gone after this
        // statement, while parameters live in the coroutine's own frame.
        tasks.spawn(Tasks::farewell, [](Connection& c) -> asio::awaitable<void> {
            try {
                co_await send_json(c, leave_message());
            } catch (...) {
                // A broken connection has nobody left to tell.
            }
        }(connection));
    }
    // A write in progress cannot be cancelled, and one to a peer that stopped
    // reading never ends: after a bounded wait the socket is closed under it,
    // which fails every pending operation at once.
    co_await tasks.wait_all(std::chrono::steady_clock::now() + _timings.close_limit, _timings.supervision);
    if (!tasks.all_done()) connection.abort();
    // No bound here, because the handlers still write into tasks and the coroutines use the
    // connection. Returning earlier would let session destroy both under them.
    co_await tasks.wait_all(std::chrono::steady_clock::time_point::max(), _timings.supervision);
    co_await connection.close(_timings.close_limit);
}

// The first heartbeat goes out at once. The pause starts after the write, so the real period is
// the interval plus the time the write took.
asio::awaitable<void> NetworkThread::heartbeat_loop(Connection& connection,
                                                    std::chrono::steady_clock::duration interval) {
    while (!_stop_event) {
        std::int64_t seq = _meter.begin_heartbeat(monotonic_seconds());
        co_await send_json(connection, heartbeat_message(seq, _meter.metrics()));
        _meter.forget_old(monotonic_seconds());
        co_await sleep_for(interval);
    }
}

asio::awaitable<void> NetworkThread::roster_loop(Connection& connection) {
    while (!_stop_event) {
        co_await send_json(connection, roster_request_message());
        co_await sleep_for(_timings.roster_interval);
    }
}

asio::awaitable<void> NetworkThread::receiver(Connection& connection) {
    while (!_stop_event) {
        std::string line;
        try {
            line = co_await connection.read_line();
        } catch (const EndOfStream&) {
            throw LinkError("Servidor encerrou a conexão.");
        }
        // Set before parsing, so any complete line counts as a sign of life, even one whose type
        // is ignored.
        _last_heard = std::chrono::steady_clock::now();
        handle_message(parse_line(line));
    }
}

// Turns one server line into events. Unknown types and a missing or plain non-text type are
// ignored, but an array or object as type breaks the link. What it throws ends the receiver and
// reaches main_loop through supervise.
void NetworkThread::handle_message(const Json& message) {
    auto type_member = message.find("type");
    if (type_member != message.end() && (type_member->is_array() || type_member->is_object()))
        throw LinkError("Mensagem do servidor com tipo inválido.");
    if (type_member == message.end() || !type_member->is_string()) return;
    const std::string& type = type_member->get_ref<const std::string&>();

    for (std::string_view scoped : PARTY_SCOPED) {
        if (type != scoped) continue;
        auto party_id = message.find("party_id");
        // With party "A" active, a roster for "B" or one without a party_id stops here and cannot
        // overwrite the list shown.
        if (!_active_party_id || party_id == message.end() || *party_id != *_active_party_id) return;
    }

    if (type == "ready") {
        put_event(events::ClearRoster{});
        put_event(
            events::Connection{true, "Conectado · alerta em " + inserted_text(message, "timeout_seconds") + " s"});
    } else if (type == "error") {
        put_event(events::AccountError{member_or(message, "code", ""), member_or(message, "message", "")});
        throw Refusal(text_or(message, "message", "Erro do servidor."));
    } else if (type == "replaced") {
        // As a Refusal this is not retried automatically; main_loop waits for reconnect() or
        // stop().
        throw Refusal(text_or(message, "message", "Sessão substituída."));
    } else if (type == "pong") {
        pong(message);
    } else if (type == "roster") {
        put_event(events::Roster{member_or(message, "players", Json::array()), member_or(message, "party_id", nullptr),
                                 member_or(message, "room_count", 0)});
    } else if (type == "player_left") {
        put_event(events::PlayerLeft{member_or(message, "player_name", "Jogador")});
    } else if (type == "account_status") {
        put_event(events::AccountStatus{member_or(message, "account", nullptr)});
    } else if (type == "player_disconnected") {
        put_event(events::Offline{member_or(message, "player_name", "Jogador"), member_or(message, "elapsed_ms", 0)});
    } else if (type == "player_reconnected") {
        put_event(events::Reconnected{member_or(message, "player_name", "Jogador")});
    } else if (type == "player_lagging") {
        put_event(events::Lagging{member_or(message, "player_name", "Jogador"), member_or(message, "rtt_ms", 0)});
    } else if (type == "player_stable") {
        put_event(events::Stable{member_or(message, "player_name", "Jogador"), member_or(message, "rtt_ms", 0)});
    }
}

void NetworkThread::pong(const Json& message) {
    std::int64_t seq = read_seq(message);
    // A number the meter does not accept produces no Latency event.
    if (!_meter.answer(seq, monotonic_seconds())) return;
    const LinkMetrics& m = _meter.metrics();
    put_event(events::Latency{m.rtt_ms, m.avg_rtt_ms, m.jitter_ms, m.loss_pct});
}

}  // namespace wvl

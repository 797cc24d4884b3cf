#include "server/party/session.h"

#include "protocol/link_error.h"
#include "protocol/wire.h"
#include "server/party/counted_send.h"
#include "server/party/fast_lines.h"
#include "server/party/sign_in.h"

namespace wvl::party {

namespace {

Millis steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The JSON parser's complaint quotes the client's bytes after its first
// apostrophe: only that part is the client's, quoted and cut as such.
std::string parse_complaint(std::string_view what) {
    const auto open = what.find('\'');
    if (open == std::string_view::npos) return quoted_text(what);
    std::string_view theirs = what.substr(open + 1);
    if (theirs.ends_with('\'')) theirs.remove_suffix(1);
    return std::string(what.substr(0, open)) + quoted_text(theirs);
}

// The real client's roster request, byte for byte.
constexpr std::string_view ROSTER_REQUEST_LINE = R"({"type": "roster_request"})";

}  // namespace

Session::Session(std::shared_ptr<PeerConnection> connection, AddressCaps::Admit admitted, Book& book,
                 const ServerOptions& options, ServerStats& stats, ServerLog& log)
    : _connection(std::move(connection)),
      _admitted(admitted),
      _book(book),
      _options(options),
      _stats(stats),
      _log(log),
      _heartbeat_gate(options.heartbeats_per_second, options.heartbeat_burst),
      _roster_gate(options.rosters_per_second, options.roster_burst) {}

template <class Write>
void Session::send_with(Write&& write) {
    send_counted(*_connection, _stats, _log, _options.limits.send_queue_bytes, std::forward<Write>(write));
}

asio::awaitable<std::optional<std::string_view>> Session::read_line() {
    try {
        co_return co_await _connection->read_line();
    } catch (const LinkError&) {
        _log.line(_connection->id(), "line over " + std::to_string(_connection->line_cap()) + " bytes: closed");
        _connection->close();
        co_return std::nullopt;
    }
}

asio::awaitable<void> Session::serve() {
    // On the connection's own network thread: TLS, reading and answering
    // heartbeats. The book (sign-ins, parties, sessions) is kept by the
    // server's first thread, and its work goes there.
    const SessionId id = _connection->id();
    std::string failure = co_await _connection->open();
    bool signed_in = false;
    try {
        _connection->set_line_cap(MAX_AUTH_LINE_BYTES);
        if (!failure.empty()) {
            _log.line(id, (_connection->proxy_header_refused() ? "refused: " : "TLS handshake failed: ") + failure);
        } else if (auto first = co_await read_line()) {
            const std::string first_line(*first);
            signed_in = co_await _book.sign_in(_connection, first_line, _admitted);
            if (signed_in) _connection->set_line_cap(MAX_LINE_BYTES);
            while (auto line = co_await read_line()) {
                // A closing connection's lines are read only to let its last
                // message reach the client; they change nothing.
                if (signed_in && !_connection->closing()) handle(*line);
            }
        }
    } catch (const std::exception& e) {
        // Whatever went wrong stays with this connection.
        _log.line(id, std::string("failed: ") + e.what());
    }
    if (_heartbeats_dropped) _log.line(id, std::to_string(_heartbeats_dropped) + " heartbeats dropped in all");
    if (_rosters_dropped) _log.line(id, std::to_string(_rosters_dropped) + " roster requests dropped in all");
    std::string reason = _connection->close_reason();
    _connection->close();
    co_await _book.closed(_connection, _admitted);
    --_stats.open_connections;
    _log.line(id, reason.empty() ? "closed" : "closed: " + reason);
}

bool Session::heartbeat_in_pace() {
    const Millis now = steady_ms();
    if (_heartbeat_gate.admit(now)) return true;
    ++_stats.dropped_heartbeats;
    if (_heartbeats_dropped++ == 0 || now - _heartbeats_logged_at >= _options.dropped_heartbeats_log.count()) {
        _heartbeats_logged_at = now;
        _log.line(_connection->id(),
                  "heartbeats faster than the pace: " + std::to_string(_heartbeats_dropped) + " dropped");
    }
    return false;
}

bool Session::roster_in_pace() {
    const Millis now = steady_ms();
    if (_roster_gate.admit(now)) return true;
    ++_stats.dropped_rosters;
    if (_rosters_dropped++ == 0 || now - _rosters_logged_at >= _options.dropped_heartbeats_log.count()) {
        _rosters_logged_at = now;
        _log.line(_connection->id(),
                  "roster requests faster than the pace: " + std::to_string(_rosters_dropped) + " dropped");
    }
    return false;
}

void Session::ask_roster() {
    if (!roster_in_pace()) return;
    // One job at the book answers every request made while it waited.
    if (_rosters_asked->fetch_add(1) > 0) return;
    _book.roster(_connection, _rosters_asked);
}

void Session::leave() {
    // Once left, the connection is in the lobby: more leaves change nothing.
    if (_left) return;
    _left = true;
    _book.leave(_connection->id());
}

void Session::handle(std::string_view line) {
    const SessionId id = _connection->id();
    // The real client's heartbeats and roster requests, read and answered
    // without a document; other lines the general way below.
    if (auto beat = read_heartbeat_line(line)) {
        if (!heartbeat_in_pace()) return;
        send_with([&](std::string& out) { append_pong_line(out, beat->seq); });
        _book.heartbeat(id, beat->figures);
        return;
    }
    if (line == ROSTER_REQUEST_LINE) {
        ask_roster();
        return;
    }
    Json message;
    try {
        message = parse_line(line);
    } catch (const LinkError& e) {
        _log.line(id, "malformed line of " + std::to_string(line.size()) + " bytes: " + parse_complaint(e.what()));
        _connection->close();
        return;
    }
    const std::string type = text_member(message, "type");
    if (type == "heartbeat") {
        if (!heartbeat_in_pace()) return;
        send_with([&](std::string& out) { out += encode_message(pong_for(message)); });
        _book.heartbeat(id, read_figures(message.contains("metrics") ? message["metrics"] : Json()));
    } else if (type == "roster_request") {
        ask_roster();
    } else if (type == "leave") {
        leave();
    }
}

}  // namespace wvl::party

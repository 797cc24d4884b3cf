/*
 * Runs the client's session: it owns the network thread, applies queued events to the record,
 * party and alert state, and tells the view through signals. Changes of account or party go
 * through begin_generation, which raises the record's generation, saves and reconnects;
 * process_events then drops events stamped with another generation. Alert events pass through the
 * alert policy and reach the view and the speakers through show. Timers on the session drive the
 * update checks and the end of a timed mute. Failed saves leave the in-memory change in place.
 */
#include "app/session/client_session.h"

#include <QTimer>

#include <algorithm>
#include <chrono>
#include <exception>
#include <set>

#include "core/log.h"
#include "core/paths.h"
#include "link/network_thread.h"
#include "link/transport.h"
#include "updates/update_prompt.h"
#include "updates/update_settings.h"

namespace wvl {

namespace {

// Separates errors about the requested party from errors about the account, because the first lead
// back to the lobby and the others to the sign-in form. A code that is not a string counts as an
// account error.
bool is_party_refusal(const Json& code) {
    static const char* const kCodes[] = {"room_full",     "name_in_use",     "parties_busy",
                                         "invalid_party", "party_not_found", "party_rate_limited"};
    if (!code.is_string()) return false;
    for (const char* c : kCodes)
        if (code.get_ref<const std::string&>() == c) return true;
    return false;
}

// Alerts and mutes use this clock because a mute's end is stored as Unix seconds and must mean the
// same after a restart.
double wall_clock_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Roster samples use this clock, which does not jump when the system time is changed.
double monotonic_seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

ClientSession::ClientSession(SessionMode mode, std::shared_ptr<platform::AlertOutput> sound, QObject* parent)
    : QObject(parent),
      _clock(wall_clock_seconds),
      _mode(mode),
      _sound(std::move(sound)),
      _mute_timer(new QTimer(this)),
      _update_timer(new QTimer(this)),
      _link_log(std::make_shared<RepeatedFailureLog>(std::string(LINK_FAILURE_PREFIX),
                                                     [](std::string_view line) { log(line); })) {
    // The timer fires once; watch_alert_mute arms it again when a timed mute still holds.
    _mute_timer->setSingleShot(true);
    connect(_mute_timer, &QTimer::timeout, this, &ClientSession::watch_alert_mute);
    connect(_update_timer, &QTimer::timeout, this, [this] { check_updates(false); });
    // In offline mode no checker exists, which is why the update methods test the pointer before
    // using it.
    if (!offline())
        _update_checker = std::make_unique<UpdateChecker>(
            _events, release_update_settings(), [this](std::chrono::milliseconds delay, std::function<void()> done) {
                QTimer::singleShot(delay, this, std::move(done));
            });
}

ClientSession::~ClientSession() = default;

bool ClientSession::needs_sign_in() const {
    const ClientConfig& record = _config.record();
    return record.player_name.empty() || !has_credentials(link_settings(record));
}

void ClientSession::start() {
    // The settings callback reads through get_config, which copies the record under its lock, so
    // the network thread does not read it in the middle of a change. The log callback holds its
    // own share of the failure log.
    _network = std::make_unique<NetworkThread>(
        _events, [this] { return link_settings(_config.get_config()); }, LinkTimings{},
        [failures = _link_log](std::string_view line) { failures->write(line); });
    _network->start();
    // The first check comes 2.5 s after the start; the repeating timer then runs every 21,600,000
    // ms, which is six hours.
    QTimer::singleShot(2500, this, [this] { check_updates(false); });
    _update_timer->start(21'600'000);
}

void ClientSession::stop_link(std::chrono::milliseconds bound) {
    // The timer stops first so that it starts no check while the link is ending. The log is
    // flushed after the wait, when the link has had its chance to write its last failures.
    _update_timer->stop();
    end_network(bound);
    _link_log->flush();
}

void ClientSession::end_network(std::chrono::milliseconds bound) {
    if (!_network) return;
    _network->stop();
    // The wait is bounded, so the thread may still be running afterwards; link_finished tells
    // whether it has ended.
    _network->wait_for(bound);
}

bool ClientSession::link_finished() const { return !_network || !_network->is_running(); }

void ClientSession::reconnect() {
    if (_network) _network->reconnect();
    emit reconnect_requested();
}

void ClientSession::replace_network(std::unique_ptr<NetworkThread> network, std::chrono::milliseconds bound) {
    // The old thread is told to stop and given its time before the assignment destroys it.
    end_network(bound);
    _network = std::move(network);
}

void ClientSession::check_updates(bool manual) {
    if (_update_checker) _update_checker->check_updates(manual);
}

void ClientSession::end_update_check() {
    if (_update_checker) _update_checker->clear_update_check_running();
}

bool ClientSession::update_check_running() const { return _update_checker && _update_checker->update_check_running(); }

void ClientSession::accept_update(const events::UpdateAvailable& offer) {
    wvl::accept_update(_events, offer, release_update_settings());
}

void ClientSession::load_config() {
    ClientConfig config = load_config_file(places().config_path);
    // Offline mode blanks the identity and pauses the link in memory only; nothing is written to
    // the file here.
    if (offline()) {
        config.account_email.clear();
        config.account_password.clear();
        config.player_name.clear();
        config.paused = true;
    }
    _config.replace(std::move(config));
}

void ClientSession::set_signed_in(bool signed_in) {
    _signed_in = signed_in;
    emit party_state_changed();
}

void ClientSession::save_config() { save_config_file(_config.record(), places().config_path); }

// Turns a failed write into a signal and a false result, so callers can finish their work with the
// new settings in memory.
bool ClientSession::save_config_reporting() {
    try {
        save_config();
        return true;
    } catch (const std::exception& e) {
        emit save_failed(QStringLiteral("Não foi possível salvar a configuração: ") + QString::fromLocal8Bit(e.what()));
        return false;
    }
}

// Applies a change as a new generation. The change works on a copy that replaces the record in one
// step, so the network thread sees the old settings or the new ones, not a mixture. The reconnect
// comes last, when the new record is in place, and happens even when saving fails; the result
// reports only the save.
bool ClientSession::begin_generation(const std::function<void(ClientConfig&)>& change, GenerationChange how) {
    ClientConfig next = _config.record();
    change(next);
    // Set after the change, because sign-in replaces the whole record and would bring its own
    // number. From generation 4 the record moves to 5, and events still queued with 4 are then
    // skipped.
    next.generation = _config.record().generation + 1;
    _config.replace(std::move(next));
    if (how.forget_party) _active_party.reset();
    if (how.end_sign_in) _signed_in = false;
    if (how.clear_alerts) {
        _alerts.clear();
        emit alerts_cleared();
    }
    const bool saved = save_config_reporting();
    if (how.end_sign_in) forget_roster();
    emit party_state_changed();
    reconnect();
    return saved;
}

// The candidate is normalised before validation, so what is checked is what will be used. A
// refused candidate leaves the record and the running link alone; a failed save still reconnects
// but suppresses the success notice.
void ClientSession::sign_in(ClientConfig candidate) {
    if (offline()) {
        emit notice(QStringLiteral("Verificação offline: a conexão fica desligada."));
        return;
    }
    candidate.force_release_keys();
    candidate.room_secret.clear();
    candidate.paused = false;
    try {
        validate_client(candidate);
    } catch (const ValidationError& e) {
        emit notice(QString::fromUtf8(e.what()));
        return;
    }
    // Sign-in keeps the party: a remembered one is rejoined.
    if (begin_generation([&](ClientConfig& c) { c = candidate; }, {.forget_party = false, .clear_alerts = true}))
        emit notice(QStringLiteral("Configuração salva. Reconectando..."));
}

void ClientSession::sign_out() {
    begin_generation(
        [](ClientConfig& c) {
            // The pause and the cleared password go in together, so the reconnect that follows
            // already finds both.
            c.paused = true;
            c.account_password.clear();
            c.party = PartyRequest::lobby();
        },
        {});
}

bool ClientSession::start_party(const Json& request) {
    if (!_signed_in) {
        emit notice(QStringLiteral("Entre na sua conta para escolher uma PT."));
        return false;
    }
    PartyRequest validated;
    try {
        validated = party_request(request);
    } catch (const ValidationError& e) {
        emit notice(QString::fromUtf8(e.what()));
        return false;
    }
    // The result of the save is ignored: true means the request was accepted, and a write failure
    // is reported by its own signal.
    begin_generation([&](ClientConfig& c) { c.party = validated; }, {.clear_alerts = true});
    return true;
}

void ClientSession::receive_party(const Json& value) {
    std::optional<PartyDetails> party;
    if (!value.is_null()) party = party_details(value);  // a malformed party changes nothing
    _active_party = party;
    // The record remembers the party by its code, so a later connection asks to join that same
    // party; a null party becomes the lobby. The generation stays as it is, since the link that
    // delivered this news goes on.
    _config.modify([&](ClientConfig& c) {
        if (party) {
            c.party = PartyRequest::join(party->code);
            c.last_world = party->world;
            c.last_hunt = party->hunt;
        } else {
            c.party = PartyRequest::lobby();
        }
    });
    emit party_state_changed();  // the screen is right even when the write below fails
    // Throws on failure instead of reporting; when called from an event, process_events catches it
    // and ends that run.
    save_config();
}

void ClientSession::handle_lagging(const QString& name, long long rtt, double now_seconds) {
    const auto entry = _alerts.lagging(name.toStdString(), rtt, now_seconds);
    // An alert held back by the spacing is neither shown nor logged.
    if (!entry) return;
    show(*entry);
    log("LAG: " + name.toStdString() + " " + std::to_string(rtt) + "ms");
}

void ClientSession::handle_offline(const QString& name, long long elapsed_ms, double now_seconds) {
    show(_alerts.offline(name.toStdString(), elapsed_ms, now_seconds));
    log("OFFLINE: " + name.toStdString());
}

void ClientSession::handle_reconnected(const QString& name, double now_seconds) {
    show(_alerts.reconnected(name.toStdString(), now_seconds));
    log("RECONECTOU: " + name.toStdString());
}

// Routes an entry by its kind and audibility: notices carry text alone, audible alerts sound and
// emit alert, and the others emit quiet_alert, so a muted alert still reaches the screen.
void ClientSession::show(const PartyHistoryEntry& entry) {
    const QString message = QString::fromStdString(entry.message);
    if (entry.notice()) {
        emit notice(message);
        return;
    }
    const QString title = QString::fromStdString(entry.title);
    if (entry.audible) {
        sound_alert(entry.critical(), title, message);
        emit alert(title, message, entry.critical());
    } else {
        emit quiet_alert(title, message, entry.critical());
    }
}

void ClientSession::sound_alert(bool critical, const QString& title, const QString& message) {
    // The sound plays on a detached thread with its own share of the output, so the alert signal
    // follows without waiting for the tones. Without an output the alert is silent.
    if (_sound) start_alert_sound(_sound, critical, title.toStdString(), message.toStdString());
}

bool ClientSession::player_muted(const QString& name) const { return _alerts.player_muted(name.toStdString()); }

void ClientSession::set_player_muted(const QString& name, bool muted) {
    _alerts.set_player_muted(name.toStdString(), muted);
    save_config_reporting();
    emit alert_control_changed();
}

void ClientSession::mute_alerts(std::optional<int> minutes) {
    _alerts.mute(minutes, now());
    save_config_reporting();
    // Must follow the change of the mute, because it reads the new end to arm the timer and then
    // tells the view.
    watch_alert_mute();
}

void ClientSession::unmute_alerts() {
    _alerts.unmute();
    save_config_reporting();
    watch_alert_mute();
}

std::optional<AlertMute> ClientSession::alert_mute() const { return _alerts.master_mute(now()); }

// Runs after a mute change and when the timer fires. Stopping first discards the end of an earlier
// mute; an endless or expired mute arms nothing, and the signal still lets the view refresh.
void ClientSession::watch_alert_mute() {
    _mute_timer->stop();
    if (auto mute = alert_mute(); mute && mute->until) {
        // Long mutes wake up once a day and re-arm; a timer's range is limited.
        const double left_ms = (double(*mute->until) - now()) * 1000.0 + 50.0;
        // The extra 50 ms let the mute end before the timer fires: 10 s left gives 10,050 ms. With
        // three days left it wakes after one day, finds the mute holding and arms again.
        _mute_timer->start(static_cast<int>(std::clamp(left_ms, 0.0, 86'400'000.0)));
    }
    emit alert_control_changed();
}

QString ClientSession::losses_summary(const QString& name) const {
    auto text = _alerts.losses_summary(name.toStdString(), now());
    return text ? QString::fromStdString(*text) : QString();
}

void ClientSession::sample_roster(const std::vector<PlayerView>& players, double monotonic_seconds) {
    std::set<std::string> names;
    for (const PlayerView& p : players) {
        std::string name = p.name.toStdString();
        // Offline is tested first, so a member marked both offline and lagging is recorded as
        // offline.
        const LinkState state = !p.online ? LinkState::offline : p.lagging ? LinkState::lagging : LinkState::online;
        _link_history.add(name, p.rtt_ms, state, monotonic_seconds);
        names.insert(std::move(name));
    }
    // Drops the history of members missing from this roster; an empty roster therefore clears it
    // all.
    _link_history.keep_only(names);
}

void ClientSession::forget_roster() {
    _link_history.clear();
    emit roster_cleared();
}

void ClientSession::process_events() {
    // Records that arrive during a run are handled in the same run. A modal
    // box opened by a handler re-enters the pump; each record is taken off
    // the queue before it is handled, so none is handled twice.
    while (!_stopped) {
        std::optional<EventRecord> record = _events->try_get();
        if (!record) return;
        // Any session that reached the server, even an abandoned one, ends a
        // run of identical link failures in the log.
        if (const auto* c = std::get_if<events::Connection>(&record->event); c && c->connected && record->generation)
            _link_log->link_restored();
        // Skips events from a connection that a newer sign-in or party has replaced. Records
        // without a generation do not belong to one and are handled whatever the current number.
        if (record->generation && *record->generation != _config.record().generation) continue;
        try {
            handle(*record);
        } catch (const std::exception&) {
            // A malformed record (or a failed save) ends this run; the rest
            // wait for the next tick.
            return;
        }
    }
}

void ClientSession::handle(const EventRecord& record) {
    // The event's type selects the overload of on, so a new event type needs one of its own.
    // Exceptions pass through to process_events.
    std::visit([this](const auto& event) { on(event); }, record.event);
}

void ClientSession::on(const events::Connection& e) {
    _signed_in = e.connected;
    emit party_state_changed();
    emit connection_changed(e.connected, QString::fromStdString(e.text));
}

void ClientSession::on(const events::DownloadStarted& e) {
    // Shown, without touching the sign-in state of the running session.
    emit notice(QString::fromStdString(e.text));
}

void ClientSession::on(const events::ClearRoster&) { forget_roster(); }

void ClientSession::on(const events::PartyReady& e) { receive_party(e.party); }

void ClientSession::on(const events::PlayerLeft& e) {
    show(_alerts.left(json_text_or(e.name, "").toStdString(), now()));
}

void ClientSession::on(const events::AccountStatus& e) {
    const bool present = !e.account.is_null();
    QString text;
    if (present) {
        std::string who;
        // Takes the first non-empty string in this order: an empty display_name with the username
        // "ana" gives "ana". With none of the three, the text names no account.
        for (const char* key : {"display_name", "username", "email"})
            if (e.account.contains(key) && e.account[key].is_string() && who.empty()) who = e.account[key];
        text = who.empty() ? QStringLiteral("Conta conectada.")
                           : QStringLiteral("Conta conectada: ") + QString::fromStdString(who);
    }
    emit account_line(text, present, present);
    emit layout_changed();
}

void ClientSession::on(const events::AccountError& e) {
    emit account_line(json_text_or(e.message, "Acesso indisponível."), true, false);
    // A refused party starts a new generation in the lobby and keeps the signed-in flag; other
    // errors ask the view for the sign-in form.
    if (is_party_refusal(e.code)) {
        emit notice(json_text_or(e.message, "Confira os dados da PT."));
        // The requested party is refused: back to the lobby. The sign-in
        // stays; a failed write must not keep the thread waiting.
        begin_generation([](ClientConfig& c) { c.party = PartyRequest::lobby(); }, {.end_sign_in = false});
    } else {
        emit sign_in_form_requested();
    }
    emit layout_changed();
}

void ClientSession::on(const events::Latency& e) {
    emit latency_text(
        QStringLiteral("RTT: %1 ms · média: %2 ms · jitter: %3 ms").arg(e.rtt_ms).arg(e.avg_rtt_ms).arg(e.jitter_ms));
}

void ClientSession::on(const events::Roster& e) {
    // Drops a roster that arrives without an active party or carries another party's id, so
    // members of a party just left do not reappear.
    if (!_active_party || e.party_id != Json(_active_party->id)) return;
    // Sent before the players are read, so the count can change even when the list proves
    // malformed.
    emit room_count(json_whole(e.room_count));
    std::vector<PlayerView> players = read_roster(e.players);  // a malformed roster changes no card
    // The history is updated before the signal, so a view that reads it while drawing the roster
    // finds the new sample included.
    sample_roster(players, monotonic_seconds());
    emit roster_received(players);
}

void ClientSession::on(const events::Offline& e) {
    handle_offline(json_text_or(e.name, ""), json_whole(e.elapsed), now());
}

void ClientSession::on(const events::Reconnected& e) { handle_reconnected(json_text_or(e.name, ""), now()); }

void ClientSession::on(const events::Lagging& e) { handle_lagging(json_text_or(e.name, ""), json_whole(e.rtt), now()); }

void ClientSession::on(const events::Stable& e) {
    const QString name = json_text_or(e.name, "");
    // A recovery becomes a notice without sound, and it does not reset the spacing of lag alerts.
    show(_alerts.stable(name.toStdString(), now()));
    log("ESTÁVEL: " + name.toStdString());
}

void ClientSession::on(const events::ServerDown&) { emit notice(QStringLiteral("Servidor do Warvel indisponível.")); }

void ClientSession::on(const events::QuitAfterUpdate&) { emit quit_requested(); }

void ClientSession::on(const events::UpdateAvailable& e) {
    // The offer ends the check; the question that follows may stay open.
    end_update_check();
    emit update_offered(e);
}

// The check ends once the view has told the user (a box that waits for them).
void ClientSession::on(const events::UpdateCurrent&) {
    emit update_current();
    end_update_check();
}

void ClientSession::on(const events::UpdateError& e) {
    // As with a finished check, the view is told first and the check is ended afterwards.
    emit update_failed(QString::fromStdString(e.message));
    end_update_check();
}

}  // namespace wvl

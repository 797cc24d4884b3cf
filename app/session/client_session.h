#pragma once

// The client's state apart from its widgets: the configuration, the event
// queue, the workers that write to it (the network thread and the update
// checks), the alert policy, the sign-in and party state, and the rules
// that turn worker events into changes of that state. It needs only Qt Core;
// the window observes its signals.

#include <QObject>
#include <QString>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/session/alert_policy.h"
#include "app/session/alerts.h"
#include "app/session/client_config.h"
#include "app/session/link_history.h"
#include "app/session/player_view.h"
#include "core/events/event_queue.h"
#include "core/repeated_failure_log.h"
#include "protocol/party_request.h"
#include "updates/update_checker.h"

class QTimer;

namespace wvl {

class NetworkThread;

// What a new generation does besides raising the counter, saving the file and
// asking the network thread to reconnect.
struct GenerationChange {
    bool forget_party = true;   // the confirmed party is gone
    bool end_sign_in = true;    // not signed in, roster cleared, until the new session connects
    bool clear_alerts = false;  // lag-alert times and notifications start afresh
};

// Online is the product. Offline is the self-check's session: it starts from
// the saved configuration without login, name or password, and paused, keeps
// the sign-in form's values out of it and never checks for updates, so that
// nothing leaves the machine.
enum class SessionMode { online, offline };

class ClientSession : public QObject {
    Q_OBJECT
public:
    // Alerts sound through `sound` (tones, then speech, on a thread of their
    // own); without one the session is silent and only tells the view.
    explicit ClientSession(SessionMode mode = SessionMode::online,
                           std::shared_ptr<platform::AlertOutput> sound = nullptr, QObject* parent = nullptr);
    ~ClientSession() override;

    bool offline() const { return _mode == SessionMode::offline; }
    // Reads config.json into the record (offline: stripped and paused).
    void load_config();

    // Owned on the GUI thread; the network thread reads copies.
    ConfigStore& config() { return _config; }
    const ConfigStore& config() const { return _config; }
    // Shared with the worker threads, so none outlives the queue it writes to.
    const std::shared_ptr<EventQueue>& events() const { return _events; }
    // Per-player time of the last lag alert that went out.
    LagAlertSpacing& lag_alerts() { return _alerts.lag_alerts(); }

    bool signed_in() const { return _signed_in; }
    // True while the record lacks what a sign-in needs (a name, and a login
    // with its password or the room secret): the panel then shows the form.
    bool needs_sign_in() const;
    void set_signed_in(bool signed_in);
    const std::optional<PartyDetails>& active_party() const { return _active_party; }

    // Writes the record to config.json; throws std::system_error on failure.
    void save_config();
    // The same for user actions: a failed write is shown as a warning and the
    // action goes on with the new values kept in memory. True when written.
    bool save_config_reporting();

    // The one way to make the running session obsolete: `change` edits a
    // copy of the record, the generation goes up by one, the copy replaces
    // the record, the file is saved and the network thread asked to reconnect.
    // True when the file was written.
    bool begin_generation(const std::function<void(ClientConfig&)>& change, GenerationChange how);

    // Sign-in with a candidate record built from the form: refused with a
    // notice when it is not valid, else a new generation that clears alerts.
    void sign_in(ClientConfig candidate);
    void sign_out();
    // A party change asked for by the user; false (with a notice) when not
    // signed in or the request is invalid.
    bool start_party(const Json& request);
    // The party of a `party_ready` event, or null for the lobby. Throws
    // ValidationError for a malformed party and then changes nothing.
    void receive_party(const Json& value);
    // A lagging member: alerts at most every 15 s per name.
    void handle_lagging(const QString& name, long long rtt, double now_seconds);
    // A member lost signal: the first loss of an episode alerts in full,
    // later ones of the same episode stay visual and count the losses.
    // An alert in full sounds here, then reaches the view as `alert`.
    void handle_offline(const QString& name, long long elapsed_ms, double now_seconds);
    void handle_reconnected(const QString& name, double now_seconds);

    // Starts an alert's tones and speech without waiting for them; the
    // view's test of the alarm comes here too.
    void sound_alert(bool critical, const QString& title, const QString& message);

    // Alert control. A muted member's alerts, and every alert while the
    // master mute holds, are shown without tones or speech.
    bool player_muted(const QString& name) const;
    // Kept in config.json; the oldest entry gives way past the limit.
    void set_player_muted(const QString& name, bool muted);
    // Mutes every alert's sound for `minutes`, or until unmute_alerts.
    void mute_alerts(std::optional<int> minutes);
    void unmute_alerts();
    // The master mute while it holds now.
    std::optional<AlertMute> alert_mute() const;
    // Arms the end of a timed master mute (after the record is loaded, and
    // after every change) and tells the view.
    void watch_alert_mute();
    // "Caiu 3 vezes em 2 min" while the member's episode of losses runs.
    QString losses_summary(const QString& name) const;
    // The wall clock in seconds; tests replace it.
    double now() const { return _clock(); }
    void set_clock(std::function<double()> clock) { _clock = std::move(clock); }

    // A minute of every member's round trip, from the rosters.
    const LinkHistory& link_history() const { return _link_history; }
    void sample_roster(const std::vector<PlayerView>& players, double monotonic_seconds);

    // The last alerts and member notices of this run, newest last.
    static constexpr std::size_t PARTY_HISTORY_SIZE = AlertPolicy::HISTORY_SIZE;
    const std::deque<PartyHistoryEntry>& party_history() const { return _alerts.history(); }

    // The workers. start() runs the network thread, which reads copies of
    // the record, and (online) the update checks: the first 2.5 s later,
    // then every six hours.
    void start();
    // Stops the network thread, waiting for it at most `bound` (the caller
    // blocks that long at most); its log's pending repeats are written.
    void stop_link(std::chrono::milliseconds bound);
    // True once the network thread has ended (or was never started).
    bool link_finished() const;
    // Makes the network thread leave its session and sign in anew.
    void reconnect();
    NetworkThread* network() const { return _network.get(); }
    // Puts another network thread in place of the running one, which is
    // stopped first; tests use it.
    void replace_network(std::unique_ptr<NetworkThread> network, std::chrono::milliseconds bound);
    // The network thread's log lines pass through it.
    RepeatedFailureLog& link_log() const { return *_link_log; }

    // At most one update check at a time; none in an offline session.
    void check_updates(bool manual);
    bool update_check_running() const;
    void set_update_checker(std::unique_ptr<UpdateChecker> checker) { _update_checker = std::move(checker); }
    // The user took the offer: the installer is fetched, verified and run.
    void accept_update(const events::UpdateAvailable& offer);

    // Takes every queued record and handles it; records of another
    // generation are dropped (a connected one still reports that the link
    // reached the server). A record whose handling throws ends the run.
    void process_events();
    // Handles one record, whatever its generation.
    void handle(const EventRecord& record);
    // No record is handled after this.
    void stop() { _stopped = true; }

signals:
    void notice(const QString& message);
    // A failed write of config.json, shown as a warning.
    void save_failed(const QString& message);
    // An alert whose tones and speech have started: the view shows it.
    void alert(const QString& title, const QString& message, bool critical);
    // An alert shown without tones or speech (muted, or a repeated loss).
    void quiet_alert(const QString& title, const QString& message, bool critical);
    // A member's mute or the master mute changed (or the master mute ended).
    void alert_control_changed();
    void alerts_cleared();
    void party_state_changed();
    void roster_cleared();
    void reconnect_requested();
    void connection_changed(bool connected, const QString& text);
    // The account line: `shown` false hides it and leaves its text;
    // `connected` tells whether it describes a connected account.
    void account_line(const QString& text, bool shown, bool connected);
    void sign_in_form_requested();
    void layout_changed();
    void latency_text(const QString& text);
    void room_count(long long count);
    void roster_received(const std::vector<wvl::PlayerView>& players);
    void quit_requested();
    void update_offered(const wvl::events::UpdateAvailable& offer);
    void update_current();
    void update_failed(const QString& message);

private:
    // Tells the view of an entry of the alert policy: an alert with or
    // without sound, or a notice.
    void show(const PartyHistoryEntry& entry);
    void forget_roster();
    // Stops the network thread, waiting for it at most `bound`.
    void end_network(std::chrono::milliseconds bound);
    // The running update check has had its answer handled.
    void end_update_check();

    void on(const events::Connection& e);
    void on(const events::ClearRoster& e);
    void on(const events::PartyReady& e);
    void on(const events::PlayerLeft& e);
    void on(const events::AccountStatus& e);
    void on(const events::AccountError& e);
    void on(const events::Latency& e);
    void on(const events::Roster& e);
    void on(const events::Offline& e);
    void on(const events::Reconnected& e);
    void on(const events::Lagging& e);
    void on(const events::Stable& e);
    void on(const events::ServerDown& e);
    void on(const events::QuitAfterUpdate& e);
    void on(const events::UpdateAvailable& e);
    void on(const events::UpdateCurrent& e);
    void on(const events::UpdateError& e);
    void on(const events::DownloadStarted& e);

    std::function<double()> _clock;
    SessionMode _mode;
    std::shared_ptr<platform::AlertOutput> _sound;
    ConfigStore _config;
    std::shared_ptr<EventQueue> _events = std::make_shared<EventQueue>();
    AlertPolicy _alerts{_config};
    LinkHistory _link_history;
    QTimer* _mute_timer;
    QTimer* _update_timer;
    // Shared with the network thread, which may outlive the session when it
    // does not end in time at exit.
    std::shared_ptr<RepeatedFailureLog> _link_log;
    std::unique_ptr<NetworkThread> _network;
    std::unique_ptr<UpdateChecker> _update_checker;
    bool _signed_in = false;
    std::optional<PartyDetails> _active_party;
    bool _stopped = false;
};

}  // namespace wvl

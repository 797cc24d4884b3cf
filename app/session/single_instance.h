#pragma once

// One client per user (and data folder): the first client to start holds
// the local channel (core/platform/instance_channel.h); a second start asks
// it to bring its panel out and exits, and the installer asks it for its
// process id, then to close. Requests are carried out on the GUI thread.
//
// Requests and answers, one line each:
//   "show"   the panel comes out               "ok"
//   "pid"    the client's process id           "4242"
//   "close"  the client closes as its menu does "ok"
//   other                                      "?"

#include <QObject>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/platform/instance_channel.h"

namespace wvl {

// The channel's name for a data folder: the user's plain name for the
// folder every client of the user has by default (the installer's), one
// with a mark of the folder when WVL_DATA_DIR chose another.
std::string instance_channel_for(const std::optional<std::filesystem::path>& chosen_data_dir);

class SingleInstance : public QObject {
    Q_OBJECT
public:
    struct Actions {
        std::function<void()> show_panel;
        std::function<void()> close;
    };
    enum class Start { first, already_running, unguarded };

    // Needs the application object (requests are posted to its thread).
    explicit SingleInstance(std::string name);
    ~SingleInstance() override;

    // Takes the channel: first (this client holds it), already_running
    // (another one does: ask it to show its panel, then leave) or unguarded
    // (the channel could not be made; `error` says why, and the client runs on).
    Start claim();
    const std::string& error() const { return _error; }
    // Asks the running client to bring its panel out; false when it does not answer.
    bool show_running() const;

    // What the requests do, once the window is built; a close asked for
    // earlier runs then.
    void set_actions(Actions actions);

private:
    std::string answer(std::string_view request);
    void carry_out(bool close);

    std::string _name;
    std::string _error;
    Actions _actions;
    bool _close_pending = false;
    std::unique_ptr<platform::InstanceChannel> _channel;
};

}  // namespace wvl

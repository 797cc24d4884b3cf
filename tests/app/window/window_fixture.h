#pragma once

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>

#include "app/session/client_session.h"
#include "app/window/main_window.h"
#include "core/paths.h"
#include "overlay/drop_notification.h"
#include "overlay/hud_handle.h"
#include "overlay/party_dialog.h"
#include "overlay/player_card.h"
#include "protocol/party_request.h"
#include "tests/app/session/counting_output.h"

// Readable QString values in failure messages.
inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }

namespace wvl::test {

// The party the window tests show.
inline const PartyDetails kParty{"0123456789abcdef0123456789abcdef", "ABCD2345", "Auroria", "TOTEM", 5};

// Runs the event loop (and so the pump) until the condition holds.
inline bool wait_for(const std::function<bool()>& done, int limit_ms = 20000) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > limit_ms) return false;
        QTest::qWait(20);
    }
    return true;
}

inline QPushButton* button_with_text(QWidget* root, const QString& text) {
    for (auto* b : root->findChildren<QPushButton*>())
        if (b->text() == text) return b;
    return nullptr;
}

// Types the account into the form and presses "Entrar"; true once the link
// reports the account connected.
inline bool sign_in_through_the_form(MainWindow& window, const QString& login, const QString& name,
                                     const QString& password) {
    window.email_input()->setText(login);
    window.name_input()->setText(name);
    window.secret_input()->setText(password);
    QPushButton* enter = button_with_text(&window, QStringLiteral("Entrar"));
    if (!enter) return false;
    enter->click();
    return wait_for([&] { return window.status_label()->text() == QStringLiteral("● Conta conectada"); });
}

// Presses "Criar PT" and answers its dialog with the world and the hunt; true
// once the party is connected.
inline bool create_party_through_the_dialog(MainWindow& window, const QString& world, const QString& hunt) {
    bool answered = false;
    QTimer::singleShot(0, [&] {
        auto* dialog = qobject_cast<PartyDialog*>(QApplication::activeModalWidget());
        if (!dialog) return;
        dialog->world_input()->setText(world);
        dialog->hunt_input()->setCurrentText(hunt);
        dialog->accept_step();
        answered = true;
    });
    window.create_party_button()->click();
    return answered && wait_for([&] { return window.status_label()->text() == QStringLiteral("● PT conectada"); });
}

// The window on a session loaded from config.json, built as the launcher
// builds it. The session's workers stay stopped until the test starts them;
// the session must outlive the window, and sounds only through an output it
// was handed.
inline std::unique_ptr<MainWindow> window_on(ClientSession& session) {
    session.load_config();
    return std::make_unique<MainWindow>(session);
}

// Makes config.json unwritable for as long as it lives: a folder in its place.
class UnwritableConfig {
public:
    UnwritableConfig() {
        std::filesystem::remove(places().config_path);
        std::filesystem::create_directory(places().config_path);
    }
    ~UnwritableConfig() { std::filesystem::remove(places().config_path); }
};

// A real main window on the offscreen platform and a fresh config.json, on a
// session whose link never starts: each test queues the records itself and
// runs process_events, the pump's timer being stopped.
class WindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::remove(places().config_path);
        window = window_on(session);
        QObject::connect(&session, &ClientSession::reconnect_requested, [this] { ++_reconnects; });
        window->timer()->stop();
    }
    void TearDown() override {
        window->set_network_stop_bound(std::chrono::milliseconds(6000));
        window->real_close();
        window.reset();
    }

    // Queues a record of the kind with these fields, stamped with `generation`.
    void put_record(const std::string& type, std::optional<std::int64_t> generation, const Json& fields) {
        window->session().events()->put({events::from_fields(type, fields), generation});
    }
    // Queues a record stamped with the window's current generation.
    void put(const std::string& type, const Json& fields = Json::object()) {
        put_record(type, window->session().config().record().generation, fields);
    }

    // How often the session asked the network thread to sign in anew.
    int reconnects() const { return _reconnects; }
    // The kind of the notice on screen, read from its symbol's colour.
    QString notice_kind() const {
        const QString style = window->notification()->symbol_label()->styleSheet();
        if (style.contains(QStringLiteral("#efc474"))) return QStringLiteral("warning");
        if (style.contains(QStringLiteral("#f0948a"))) return QStringLiteral("critical");
        return QStringLiteral("info");
    }

    // The tones of the session's alerts, counted instead of played.
    std::shared_ptr<CountingOutput> sound = std::make_shared<CountingOutput>();
    ClientSession session{SessionMode::online, sound};  // declared before the window, which it outlives
    std::unique_ptr<MainWindow> window;

private:
    int _reconnects = 0;
};

}  // namespace wvl::test

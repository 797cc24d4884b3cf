#include "overlay/alert_mute_menu.h"

#include <QDateTime>
#include <QMenu>

#include "app/session/client_session.h"

namespace wvl {

QString alert_mute_note(const ClientSession& session) {
    const auto mute = session.alert_mute();
    if (!mute) return {};
    if (!mute->until) return QStringLiteral("Alertas silenciados até reativar");
    const QDateTime end = QDateTime::fromSecsSinceEpoch(*mute->until);
    // An end on a later day names the day too.
    const bool today = end.date() == QDateTime::currentDateTime().date();
    return QStringLiteral("Alertas silenciados até ") +
           end.toString(today ? QStringLiteral("HH:mm") : QStringLiteral("dd/MM HH:mm"));
}

QMenu* create_mute_menu(ClientSession& session, QWidget* parent) {
    auto* menu = new QMenu(QStringLiteral("Silenciar alertas"), parent);
    QAction* state = menu->addAction(QString());
    state->setEnabled(false);
    ClientSession* s = &session;
    menu->addAction(QStringLiteral("Por 15 minutos"), menu, [s] { s->mute_alerts(15); });
    menu->addAction(QStringLiteral("Por 1 hora"), menu, [s] { s->mute_alerts(60); });
    menu->addAction(QStringLiteral("Até reativar"), menu, [s] { s->mute_alerts(std::nullopt); });
    QAction* unmute = menu->addAction(QStringLiteral("Reativar alertas"), menu, [s] { s->unmute_alerts(); });
    // Brought up to date when shown, like the size menus.
    auto refresh = [s, state, unmute] {
        const QString note = alert_mute_note(*s);
        state->setText(note);
        state->setVisible(!note.isEmpty());
        // The menus' style draws disabled entries like the others: hide it too.
        unmute->setEnabled(!note.isEmpty());
        unmute->setVisible(!note.isEmpty());
    };
    refresh();
    QObject::connect(menu, &QMenu::aboutToShow, menu, refresh);
    return menu;
}

}  // namespace wvl

#pragma once

// "Silenciar alertas", the master mute's menu, as the HUD handle and the tray
// both carry it, and the line that says how long the mute holds.

#include <QString>

class QMenu;
class QWidget;

namespace wvl {

class ClientSession;

// "Alertas silenciados até 14:30" while the session's master mute holds,
// else empty.
QString alert_mute_note(const ClientSession& session);

// 15 minutes, 1 hour or until turned back on, and "Reativar alertas" while
// the mute holds. The session must outlive the menu.
QMenu* create_mute_menu(ClientSession& session, QWidget* parent);

}  // namespace wvl

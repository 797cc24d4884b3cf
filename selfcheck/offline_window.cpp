/*
 * Overrides that keep the main window idle: the loaded configuration loses its account and starts
 * paused, and saving only shows a notice.
 */
#include "selfcheck/offline_window.h"

namespace wvl {

ClientConfig OfflineWindow::load_config() {
    ClientConfig config = MainWindow::load_config();
    config.account_email.clear();
    config.account_password.clear();
    config.player_name.clear();
    config.paused = true;
    return config;
}

void OfflineWindow::check_updates(bool) {}

void OfflineWindow::save_settings() {
    notify(QStringLiteral("Verificação offline: a conexão fica desligada."));
}

}  // namespace wvl

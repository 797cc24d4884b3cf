#pragma once

// The main window as the self-check drives it: never signed in, never
// checking for updates, so nothing leaves the machine.

#include "app/main_window.h"

namespace wvl {

class OfflineWindow : public MainWindow {
    Q_OBJECT
public:
    // The saved configuration without login, name or password, and paused:
    // the network thread only waits and reports "Entre na sua conta.".
    ClientConfig load_config() override;
    // Neither the start-up check nor the periodic one reaches the channel.
    void check_updates(bool manual) override;
    // "Entrar" would hand the link real credentials; the offline window
    // keeps the form's values out of the configuration instead.
    void save_settings() override;
};

}  // namespace wvl

// Presses "Testar alarme" in the real main window (on whatever Qt platform
// the environment names; alert_timing.sh uses offscreen) and prints, in
// wall-clock seconds, the moment of the press. The window plays the alert
// through the system's real sound output exactly as for a user;
// alert_timing.sh records what was heard and lines the two up.
// Usage: alert_timing_probe [seconds to stay after the press]

#include <QApplication>
#include <QPushButton>
#include <QTimer>

#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>

#include "app/session/client_session.h"
#include "app/window/main_window.h"
#include "core/paths.h"
#include "core/platform/system.h"

namespace {

double wall_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

int main(int argc, char** argv) {
    const int linger_ms = (argc > 1 ? std::atoi(argv[1]) : 6) * 1000;  // the speech is heard meanwhile
    wvl::platform::ignore_broken_pipes();
    wvl::places();
    int qt_argc = 1;
    char* qt_argv[] = {argv[0], nullptr};
    QApplication app(qt_argc, qt_argv);
    std::setlocale(LC_NUMERIC, "C");
    QApplication::setQuitOnLastWindowClosed(false);
    // Made, loaded and started as the launcher does.
    wvl::ClientSession session(wvl::SessionMode::online, wvl::platform::system_alert_output());
    session.load_config();
    wvl::MainWindow window(session);
    session.start();
    QPushButton* test_alarm = nullptr;
    for (QPushButton* button : window.findChildren<QPushButton*>())
        if (button->text() == QStringLiteral("Testar alarme")) test_alarm = button;
    if (!test_alarm) {
        std::fprintf(stderr, "no \"Testar alarme\" button in the window\n");
        return 1;
    }
    // Once the window has settled, as a user would press it.
    QTimer::singleShot(1000, &window, [&] {
        std::printf("alert %.6f\n", wall_seconds());
        std::fflush(stdout);
        test_alarm->click();
        QTimer::singleShot(linger_ms, &app, [] {
            std::fflush(nullptr);
            std::_Exit(0);  // the window's workers may still run, as in the launcher
        });
    });
    return app.exec();
}

#include "app/launcher.h"

#include <QApplication>
#include <QTimer>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "app/session/client_session.h"
#include "app/session/launcher_args.h"
#include "app/session/single_instance.h"
#include "app/window/main_window.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/platform/heap.h"
#include "core/platform/system.h"
#include "overlay/platform/desktop.h"
#include "selfcheck/run_check.h"
#include "updates/update_helper.h"

namespace wvl {

int run_launcher(int argc, char** argv) {
    // The update helper: HTTPS requests for an update thread, then gone.
    // Nothing of the client (data folder, Qt) is set up for it.
    if (is_update_helper(argc, argv)) return run_update_helper(argc, argv);
    // A speech child or a peer that goes away mid-write must cost an error
    // code, never the whole client.
    platform::ignore_broken_pipes();
    platform::share_heaps_between_threads();
    std::vector<std::string> args(argv, argv + argc);
    const std::optional<std::string> report_dir = self_test_dir(args);
    std::filesystem::path report_root;
    try {
        if (report_dir) report_root = prepare_report_dir(*report_dir);
        places();  // fixes and creates the data directory before anything else
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Warvel: %s\n", e.what());
        return 1;
    }

    const PlatformChoice display = choose_qt_platform(display_environment());
    if (display.plugin) platform::set_env("QT_QPA_PLATFORM", *display.plugin);
    if (display.desktop_places_windows) log(DESKTOP_PLACES_WINDOWS_NOTE);

    // Qt gets no arguments of ours, only the program name it needs.
    int qt_argc = 1;
    char* qt_argv[] = {argv[0], nullptr};
    QApplication app(qt_argc, qt_argv);
    // Creating the application applied the user's locale to the C runtime.
    // Our own number texts ignore it; this keeps library code that reads
    // localeconv() (the JSON reader, for one) on the full stop as well.
    std::setlocale(LC_NUMERIC, "C");
    QApplication::setApplicationName(QStringLiteral("Warvel"));
    QApplication::setOrganizationName(QStringLiteral("Warvel"));
    QApplication::setQuitOnLastWindowClosed(false);  // the handle or the tray may be all there is

    if (report_dir) {
        const int code = run_check(app, report_root);
        std::fflush(nullptr);
        std::_Exit(code);  // as below: a worker may still hold the window's queue
    }

    // One client per user: a second start brings the running one's panel
    // out and leaves before it signs anyone in.
    SingleInstance instance(instance_channel_for(platform::env_path("WVL_DATA_DIR")));
    switch (instance.claim()) {
        case SingleInstance::Start::first: break;
        case SingleInstance::Start::already_running:
            if (instance.show_running()) std::_Exit(0);
            std::fprintf(stderr, "Warvel: o Warvel já está aberto, mas não respondeu.\n");
            std::_Exit(1);
        case SingleInstance::Start::unguarded: log("Canal local indisponível: " + instance.error()); break;
    }

    // The session is made and loaded first and outlives the window it is
    // handed to; its workers start once the window is built, before the
    // first run of the pump.
    ClientSession session(SessionMode::online, platform::system_alert_output());
    session.load_config();
    auto window = std::make_unique<MainWindow>(session);
    session.start();
    instance.set_actions({[w = window.get()] {
                              w->expand_panel();
                              w->raise();
                              w->activateWindow();
                          },
                          [w = window.get()] { w->real_close(); }});
    // The password is never stored, so at a normal start the panel slides out
    // by itself for the sign-in.
    if (session.needs_sign_in()) QTimer::singleShot(150, window.get(), [w = window.get()] { w->expand_panel(); });
    // Start-up (fonts, artwork, the style sheets) and the sign-in leave freed
    // heap behind that the allocator keeps; give it back once things settle,
    // and now and then after that.
    auto* trim = new QTimer(&app);
    QObject::connect(trim, &QTimer::timeout, trim, [trim] {
        platform::release_free_heap();
        trim->setInterval(300'000);
    });
    trim->start(10'000);
    const int code = app.exec();
    // Worker threads (the network thread past its bound, an update check, an
    // alert's sound) may still run and touch the window's queue: leave without
    // destroying anything. Every file was written when it changed.
    std::fflush(nullptr);
    std::_Exit(code);
}

}  // namespace wvl

#include "selfcheck/run_check.h"
#include "overlay/qt_text.h"

#include <QApplication>
#include <QFontDatabase>
#include <QPushButton>
#include <QTimer>

#include <exception>
#include <memory>

#include "app/session/client_session.h"
#include "app/window/main_window.h"
#include "core/platform/system.h"
#include "core/settings.h"
#include "selfcheck/check_sequence.h"

namespace wvl {

namespace {

// Where Windows keeps Segoe UI. Elsewhere the directory is normally absent
// and the platform's stand-ins answer for the family instead.
void register_windows_fonts() {
    const std::filesystem::path windir = platform::env_path("WINDIR").value_or("C:/Windows");
    for (const char* file : {"segoeui.ttf", "segoeuib.ttf", "seguisym.ttf"})
        QFontDatabase::addApplicationFont(qt_path(windir / "Fonts" / file));
}

}  // namespace

bool running_frozen() { return WVL_PACKAGED_RELEASE != 0; }

std::string report_text(const Json& report) {
    JsonFormat format;
    format.indent = 2;
    format.ascii_only = true;
    return write_json(report, format);
}

int run_check(QApplication& app, const std::filesystem::path& report_dir) {
    register_windows_fonts();
    Json report = Json::object();
    // Declared before the window, which it outlives.
    std::unique_ptr<ClientSession> session;
    std::unique_ptr<MainWindow> window;
    std::exception_ptr build_failure;
    try {
        session = std::make_unique<ClientSession>(SessionMode::offline, platform::system_alert_output());
        session->load_config();
        window = std::make_unique<MainWindow>(*session);
        session->start();
        window->expand_panel();
    } catch (...) {
        build_failure = std::current_exception();
    }
    report["version"] = std::string(VERSION);
    report["frozen"] = running_frozen();

    int loop_code = 1;
    if (window) {
        QTimer::singleShot(600, window.get(), [&] {
            try {
                CheckSequence(*window, report_dir).run(report);
            } catch (const std::exception& e) {
                report["error"] = e.what();
            } catch (...) {
                report["error"] = "";
            }
            window->exit_button()->click();  // real_close ends the loop
        });
        loop_code = app.exec();
    } else {
        try {
            std::rethrow_exception(build_failure);
        } catch (const std::exception& e) {
            report["error"] = e.what();
        } catch (...) {
            report["error"] = "";
        }
    }

    const bool network_stopped = !window || window->network_finished();
    report["event_loop_exited"] = true;
    report["network_stopped"] = network_stopped;
    const bool passed = loop_code == 0 && !report.contains("error") && network_stopped;
    report["passed"] = passed;
    try {
        platform::write_file_atomically(report_dir / "result.json", report_text(report));
    } catch (const std::exception&) {
        return 1;  // no report is no pass
    }
    // The window and its session stay alive: a network thread past its bound
    // may still touch the session, and the launcher leaves without destroying
    // anything.
    (void)window.release();
    (void)session.release();
    return passed ? 0 : 1;
}

}  // namespace wvl

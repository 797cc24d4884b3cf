#pragma once

// The self-check's steps, run in order on the GUI thread against a live
// offline window. The first failing step throws CheckFailure and the rest are
// skipped; screenshots go into the report directory as they are taken.

#include <QString>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "core/json_writer.h"

class QWidget;

namespace wvl {

class MainWindow;

// A failed step. The message is the one the report records as `error`; it
// is empty for steps that have none of their own.
class CheckFailure : public std::runtime_error {
public:
    explicit CheckFailure(const std::string& message = {}) : std::runtime_error(message) {}
};

// The one-line list of the areas the sequence covers.
inline constexpr const char* CHECKS_SUMMARY =
    "fonts and font licences, Portuguese glyphs, title fit, ornaments, logo transition and preference, "
    "resources, icon sizing, placement, TLS trust, sign-up, login, lobby, create-party dialog, "
    "invite code, roster, notification";

// The families accepted where the style sheets ask for "Segoe UI": the font
// itself, or the platform's stand-ins on a desktop without it.
QStringList segoe_ui_families();

class CheckSequence {
public:
    CheckSequence(MainWindow& window, std::filesystem::path report_dir);

    // Runs every step; on success adds `checks`, `bundled_fonts` and
    // `server_protocol` to the report. Throws CheckFailure.
    void run(Json& report);

private:
    void check_fonts();
    void check_artwork();
    void check_icon_sizes();
    void check_logo_motion();
    void check_placement();
    void check_sign_in_form();
    void check_signup_link();
    void capture_login();
    void capture_lobby();
    void capture_party_dialog();
    void capture_party_screen();

    // Saves the widget's grab as `name` in the report directory.
    void save_grab(QWidget* widget, const char* name) const;
    // Lets the roster's layout settle before a screenshot.
    void render_settled();

    MainWindow& _window;
    std::filesystem::path _report_dir;
    Json _bundled_fonts = Json::object();
};

}  // namespace wvl

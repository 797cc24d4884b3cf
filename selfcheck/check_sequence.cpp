/*
 * Drives a live main window through a fixed series of checks and saves screenshots of its screens
 * to the report directory. run goes from fonts, artwork and placement to the signed-out form, then
 * stages the lobby, the party dialog and a connected party with made-up data. A failed expectation
 * throws CheckFailure and ends the series, so the order of steps matters: later ones build on the
 * state that earlier ones leave in the window. Screenshots are only saved here, not compared with
 * anything.
 */
#include "selfcheck/check_sequence.h"
#include "overlay/qt_text.h"

#include <QApplication>
#include <QDialog>
#include <QEventLoop>
#include <QFontInfo>
#include <QFontMetrics>
#include <QFrame>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRawFont>
#include <QSequentialAnimationGroup>
#include <QThread>
#include <QTimer>

#include "app/window/main_window.h"
#include "core/paths.h"
#include "core/settings.h"
#include "link/transport.h"
#include "overlay/drop_notification.h"
#include "overlay/hud_handle.h"
#include "overlay/logo_motion.h"
#include "overlay/platform/desktop.h"
#include "overlay/typography.h"
#include "protocol/party_request.h"

namespace wvl {

namespace {

// Each of these characters fits in one QChar, so the glyph check can walk the string unit by unit.
constexpr const char* PORTUGUESE_SAMPLE = "ÁÀÂÃÉÊÍÓÔÕÚÜÇáàâãéêíóôõúüç0123456789";

void require(bool condition, const char* message = "") {
    if (!condition) throw CheckFailure(message);
}

// Keeps the event pump from applying the idle link's "Entre na sua conta."
// reports while the signed-in screens are staged; they wait in the queue.
class PumpPause {
public:
    explicit PumpPause(MainWindow& window) : _window(window) { _window.timer()->stop(); }
    ~PumpPause() {
        // The timer stays stopped if the window began to quit in the meantime. Being in the
        // destructor, the restart also happens when a capture throws.
        if (!_window.quitting()) _window.timer()->start();
    }
    PumpPause(const PumpPause&) = delete;
    PumpPause& operator=(const PumpPause&) = delete;

private:
    MainWindow& _window;
};

}  // namespace

// Lists the wanted family first and then the substitutes the platform names for it, so a system
// without that font can still pass the check on the email field.
QStringList segoe_ui_families() {
    QStringList families{QStringLiteral("Segoe UI")};
    for (const platform::FontStandIn& stand_in : platform::font_stand_ins())
        if (stand_in.family == families.front()) families += stand_in.substitutes;
    return families;
}

CheckSequence::CheckSequence(MainWindow& window, std::filesystem::path report_dir)
    : _window(window), _report_dir(std::move(report_dir)) {}

// The sign-in checks must come before capture_lobby, which hides the settings frame and marks the
// session as signed in. The report is filled last, so a run that throws leaves these members
// unset.
void CheckSequence::run(Json& report) {
    check_fonts();
    check_artwork();
    check_icon_sizes();
    check_logo_motion();
    check_placement();
    check_sign_in_form();
    check_signup_link();
    capture_login();
    {
        // The scope ends before the notification below is queued, so the window's timer is running
        // again by then.
        PumpPause pause(_window);
        capture_lobby();
        capture_party_dialog();
        capture_party_screen();
    }
    _window.notification()->enqueue(QStringLiteral("Teste de notificação"), QStringLiteral("Conexão restabelecida."),
                                    QStringLiteral("info"));
    report["checks"] = CHECKS_SUMMARY;
    report["bundled_fonts"] = _bundled_fonts;
    report["server_protocol"] = PROTOCOL_VERSION;
}

void CheckSequence::check_fonts() {
    const FontRegistry registry = register_brand_fonts();
    const auto expect_family = [&](const char* file, const char* family, const char* message) {
        const std::optional<QStringList> families = families_of(registry, QString::fromLatin1(file));
        // Compares the whole list, so a file that registers a second family fails as well as one
        // that is missing.
        require(families && *families == QStringList{QString::fromUtf8(family)}, message);
    };
    expect_family("CinzelDecorative-Bold.ttf", "Cinzel Decorative", "Fonte da marca ausente");
    expect_family("Cinzel[wght].ttf", "Cinzel", "Fonte dos títulos ausente");
    for (const auto& [file, families] : registry) {
        Json names = Json::array();
        for (const QString& family : families) names.push_back(family.toStdString());
        _bundled_fonts[file.toStdString()] = names;
    }

    for (const char* licence : {"assets/fonts/cinzeldecorative-OFL.txt", "assets/fonts/cinzel-OFL.txt"}) {
        // The overload with an error code returns false on a file system error instead of
        // throwing, so the failure reaches the caller as CheckFailure.
        std::error_code ignored;
        require(std::filesystem::is_regular_file(resource_path(licence), ignored), "Licença de fonte ausente");
    }

    // The raw font must be the brand font itself, not a fallback that happens
    // to have the accents.
    const QString sample = QString::fromUtf8(PORTUGUESE_SAMPLE);
    for (const char* family : {"Cinzel Decorative", "Cinzel"}) {
        QFont font(QString::fromUtf8(family));
        font.setPixelSize(24);
        const QRawFont raw = QRawFont::fromFont(font);
        require(raw.isValid() && raw.familyName() == font.family());
        for (QChar c : sample) require(raw.supportsCharacter(c));
    }

    auto* title = _window.findChild<QLabel*>(QStringLiteral("title"));
    require(title != nullptr);
    require(QFontInfo(title->font()).family() == QStringLiteral("Cinzel Decorative"));
    // The text's advance must fit the label's width, or the end of the title would be cut off.
    require(QFontMetrics(title->font()).horizontalAdvance(title->text()) <= title->width(), "Título cortado");

    require(segoe_ui_families().contains(QFontInfo(_window.email_input()->font()).family()));
}

void CheckSequence::check_artwork() {
    const QImage corner(qt_path(resource_path("assets/ornamento-canto.png")));
    require(!corner.isNull() && corner.hasAlphaChannel(), "Moldura ausente");
    require(!_window.handle()->compact_icon().isNull(), "Símbolo compacto ausente");
    require(!_window.handle()->brand_icon().isNull(), "Novo ícone ausente ou inválido");
    require(_window.handle()->width() == DEFAULT_ICON_SIZE, "Tamanho inicial do ícone incorreto");
    save_grab(_window.handle(), "hud-icon.png");
}

void CheckSequence::check_icon_sizes() {
    for (int size : ICON_SIZES) {
        _window.set_icon_size(size);
        require(_window.handle()->iconSize() == QSize(size, size));
        save_grab(_window.handle(), ("icon-" + std::to_string(size) + ".png").c_str());
    }
    // Puts the default back, so the later compact grab is taken at the usual size.
    _window.set_icon_size(DEFAULT_ICON_SIZE);
}

void CheckSequence::check_logo_motion() {
    LogoMotion* motion = _window.handle()->motion();
    QSequentialAnimationGroup* sequence = motion->sequence();
    sequence->start();
    // Pausing and then setting the time jumps straight to the end of the first hold and
    // transition. The result does not depend on how fast the machine runs, and nothing has to wait
    // for the animation.
    sequence->pause();
    sequence->setCurrentTime(HOLD_MS + TRANSITION_MS);
    require(motion->blend() == 1.0, "Transição da marca não chegou ao símbolo");
    save_grab(_window.handle(), "hud-compact.png");
    motion->set_visible(false);

    _window.set_logo_animation(false);
    // Reads the file back from disk rather than asking the window, which proves that the setter
    // has saved the change by the time it returns. The setting is then switched on again for the
    // rest of the run.
    require(load_config_file(places().config_path).animate_logo == false);
    _window.set_logo_animation(true);
}

void CheckSequence::check_placement() {
    // Goes through the same two steps as a drag, moving and then finishing, and expects the
    // position to be in the configuration file afterwards. The refresh in between must not shift
    // the panel.
    _window.move_panel(_window.pos() + QPoint(30, 30));
    _window.finish_panel_drag();
    const QPoint placed = _window.pos();
    _window.refresh_size();
    require(_window.pos() == placed);
    const std::optional<Point> saved = load_config_file(places().config_path).hud_layout.panel_position;
    require(saved && saved->x == placed.x() && saved->y == placed.y());
    require(!_window.windowIcon().isNull(), "Ícone ausente");
}

// Expects a signed-out window with default server settings: the button for creating a party is
// visible but disabled.
void CheckSequence::check_sign_in_form() {
    require(_window.create_party_button()->isVisible() && !_window.create_party_button()->isEnabled());
    const ClientConfig& config = _window.session().config().record();
    require(config.server_host == DEFAULT_SERVER && config.server_port == DEFAULT_PORT &&
            config.auth_mode == "accounts");
    require(_window.exit_button()->isVisible());
    std::optional<ClientTlsSettings> tls;
    try {
        tls = client_tls(link_settings(config));
    } catch (const ValidationError& e) {
        // Turned into CheckFailure so that invalid connection settings count as a failed check and
        // keep their message.
        throw CheckFailure(e.what());
    }
    // Fails both when the settings give no TLS at all and when the host name would go unchecked.
    require(tls && tls->check_hostname);
    require(_window.create_account_button()->isVisible());
}

void CheckSequence::check_signup_link() {
    // No browser opens while the recorder stands in for the desktop's opener.
    QUrl opened;
    // set_url_opener hands back the previous opener, which is kept here so that it can be
    // restored.
    auto browser = _window.set_url_opener([&opened](const QUrl& url) {
        opened = url;
        return true;
    });
    _window.create_account_button()->click();
    // Restored before the checks below, because they may throw and the recorder refers to a local
    // variable. click() runs its handlers before it returns, so the address has been recorded by
    // now.
    _window.set_url_opener(std::move(browser));
    require(opened.toString() == signup_url());
    require(_window.settings_frame()->rect().contains(_window.create_account_button()->geometry()));
}

void CheckSequence::capture_login() {
    QApplication::processEvents();
    save_grab(&_window, "login.png");
}

void CheckSequence::capture_lobby() {
    _window.settings_frame()->hide();
    _window.session().set_signed_in(true);
    _window.status_label()->setText(QStringLiteral("● Conta conectada"));
    // A null value stands for having no party, which leaves the window on the lobby.
    _window.session().receive_party(Json());
    _window.refresh_size();
    QApplication::processEvents();
    save_grab(&_window, "lobby.png");
}

void CheckSequence::capture_party_dialog() {
    // The dialog runs its own loop inside party_dialog. The tick acts only
    // once that loop runs it: a reject before the loop starts would hide the
    // dialog and leave exec() waiting for ever.
    const int outer_level = QThread::currentThread()->loopLevel();
    // At 50 ms a tick this waits about 5 seconds for the dialog. After that the timer stops and
    // shown stays false, which fails the check at the end.
    int ticks_left = 100;
    bool shown = false;
    bool saved = false;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] {
        --ticks_left;
        QWidget* modal = QApplication::activeModalWidget();
        const bool in_dialog_loop = QThread::currentThread()->loopLevel() > outer_level;
        if (!modal || !in_dialog_loop) {
            if (ticks_left <= 0) timer.stop();
            return;
        }
        // Stopped first so that no further tick can act on the same dialog while it is being saved
        // and closed.
        timer.stop();
        shown = true;
        // An exception must not travel out of a slot through Qt's event loop. The outcome is kept
        // in saved and reported once party_dialog has returned.
        try {
            save_grab(modal, "create-party.png");
            saved = true;
        } catch (const CheckFailure&) {
            // Closed below all the same, so the run can end.
        }
        // reject ends the dialog's own loop and lets party_dialog return; a modal widget of
        // another kind is closed instead.
        if (auto* dialog = qobject_cast<QDialog*>(modal)) dialog->reject();
        else modal->close();
    });
    timer.start(50);
    _window.party_dialog(QStringLiteral("create"));
    require(shown && saved);
}

void CheckSequence::capture_party_screen() {
    // Made-up values that would also pass party_details: 32 hex digits for the id and a code drawn
    // only from CODE_ALPHABET.
    _window.session().receive_party(
        Json{{"id", std::string(32, '1')}, {"code", "ABCD2345"}, {"world", "Auroria"}, {"hunt", "DARKLIGHT"}});
    _window.status_label()->setText(QStringLiteral("● PT conectada"));
    // The 5 is typed in here, so it does not follow a change to PARTY_CAPACITY.
    _window.room_label()->setText(QStringLiteral("1 / 5"));
    _window.render_roster(Json::array({Json{{"name", "Jogador de teste"}, {"online", true}, {"rtt_ms", 23}}}));
    render_settled();
    save_grab(&_window, "connected.png");
}

void CheckSequence::save_grab(QWidget* widget, const char* name) const {
    // save returns false when the file cannot be written, for instance because the directory is
    // missing, and that fails the check.
    require(widget->grab().save(qt_path(_report_dir / name), "PNG"));
}

// Runs the event loop for 150 ms so that pending layout, timers and animations can advance, then
// repaints at once and handles what that queued. A plain sleep would block those events and the
// grab could show a half-finished screen.
void CheckSequence::render_settled() {
    QEventLoop loop;
    QTimer::singleShot(150, &loop, &QEventLoop::quit);
    loop.exec();
    _window.repaint();
    QApplication::processEvents();
}

}  // namespace wvl

/*
 * Checks the offline session that the self-check runs on: whatever config.json holds, it must come
 * up signed out and paused, and it must not look for updates or pass on credentials. The fixture
 * writes a signed-in config, loads it into a ClientSession and builds a MainWindow over that
 * session, so each test starts from the case most likely to leak real user data. The last two
 * tests need no window and cover the font family list and the report text.
 */
#include <QEventLoop>
#include <QLineEdit>
#include <QTimer>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/window/main_window.h"
#include "core/paths.h"
#include "link/network_thread.h"
#include "link/transport.h"
#include "overlay/drop_notification.h"
#include "selfcheck/check_sequence.h"
#include "selfcheck/run_check.h"

namespace wvl {
namespace {

// A config.json left by a real user: login, name and an open session.
void write_signed_in_config() {
    std::ofstream(places().config_path) << R"({"player_name": "Ana", "account_email": "ana@example.com",
        "paused": false, "animate_logo": false})";
}

class OfflineSessionTest : public ::testing::Test {
protected:
    // The self-check's window on its offline session, loaded as the
    // self-check loads it; the link starts only where a test says so.
    void SetUp() override {
        // The file must exist before load_config reads it, and the config must be loaded before
        // the window is built on the session.
        write_signed_in_config();
        session.load_config();
        window = std::make_unique<MainWindow>(session);
    }
    void TearDown() override {
        // The window goes first because it refers to the session; the file is removed last so that
        // the next test starts from its own copy.
        window->real_close();
        window.reset();
        std::filesystem::remove(places().config_path);
    }
    ClientSession session{SessionMode::offline};  // outlives the window
    std::unique_ptr<MainWindow> window;
};

TEST_F(OfflineSessionTest, StartsWithoutCredentialsAndPausedWhateverTheFileHolds) {
    const ClientConfig& record = window->session().config().record();
    EXPECT_EQ(record.account_email, "");
    EXPECT_EQ(record.player_name, "");
    EXPECT_EQ(record.account_password, "");
    EXPECT_EQ(record.paused, true);
    EXPECT_EQ(record.animate_logo, false);  // the rest of the file still applies
    EXPECT_TRUE(window->session().needs_sign_in());
}

TEST_F(OfflineSessionTest, NeitherStartUpNorMenuChecksForUpdates) {
    session.start();  // the workers, as the self-check starts them
    // Both values of the flag are tried, and neither may leave a check running once the workers
    // are up.
    window->check_updates(true);
    window->check_updates(false);
    EXPECT_FALSE(window->update_check_running());
}

TEST_F(OfflineSessionTest, SignInFormNeverHandsTheLinkCredentials) {
    window->email_input()->setText(QStringLiteral("ana@example.com"));
    window->name_input()->setText(QStringLiteral("Ana"));
    window->secret_input()->setText(QStringLiteral("segredo-forte"));
    // The generation is read before saving so that the comparison below can show that
    // save_settings left it alone.
    const auto generation = window->session().config().record().generation;
    window->save_settings();
    EXPECT_TRUE(window->session().needs_sign_in());
    EXPECT_EQ(window->session().config().record().generation, generation);  // no reconnect either
}

TEST_F(OfflineSessionTest, UnsavableScreenshotFailsTheRunWithAnEmptyMessage) {
    window->expand_panel();
    // Nothing is delivered without a running event loop, so this one spins for 600 ms to let the
    // expanded panel process its timers and paint events before the run starts.
    QEventLoop settle;
    QTimer::singleShot(600, &settle, &QEventLoop::quit);
    settle.exec();
    Json report = Json::object();
    try {
        // The folder does not exist, so the first attempt to write an image fails.
        CheckSequence(*window, "/nonexistent/warvel-report").run(report);
        FAIL() << "a screenshot that cannot be written must fail the run";
    } catch (const CheckFailure& failure) {
        // The failure carries no text of its own, unlike a missing resource, which brings a
        // message.
        EXPECT_STREQ(failure.what(), "");
    }
    // A run that stops early must not leave a checks entry that could be read as success.
    EXPECT_FALSE(report.contains("checks"));
}

TEST(SegoeUiFamilies, AcceptSegoeUiAndThePlatformStandIns) {
    const QStringList families = segoe_ui_families();
    ASSERT_FALSE(families.isEmpty());
    EXPECT_EQ(families.front(), QStringLiteral("Segoe UI"));
    EXPECT_FALSE(families.contains(QStringLiteral("Cinzel")));
}

TEST(ReportText, IndentsByTwoAndEscapesEverythingOutsideAscii) {
    Json report = Json::object();
    report["version"] = "6.5.1";
    report["error"] = "Licença de fonte ausente";
    report["passed"] = false;
    EXPECT_EQ(report_text(report),
              "{\n  \"version\": \"6.5.1\",\n  \"error\": \"Licen\\u00e7a de fonte ausente\",\n  \"passed\": false\n}");
}

}  // namespace
}  // namespace wvl

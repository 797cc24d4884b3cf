// The installer download on POSIX systems: the private folder's mode, the
// publisher check this system cannot make, and the hand-over to a script
// standing in for the installer.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "installer_download_fixture.h"
#include "updates/secure_updates.h"
#include "updates/update_prompt.h"

namespace wvl::test {
namespace {

namespace fs = std::filesystem;

TEST_F(InstallerDownload, DownloadFolderIsTheOwnersAlone) {
    primary.on("/updates/Warvel_Setup_7.0.0.exe", serve_bytes(body, "application/octet-stream"));
    const fs::path installer = fetch_installer(primary_url("Warvel_Setup_7.0.0.exe"), digest, "7.0.0", settings);
    EXPECT_EQ(fs::status(installer.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(InstallerDownload, TrustedListThatCannotBeCheckedHereRemovesTheDownload) {
    // With a publisher list the signature must be inspected; where that is
    // impossible the verified download is still thrown away.
    primary.on("/updates/Warvel_Setup_7.0.0.exe", serve_bytes(body));
    settings.trusted_publishers = {std::string(64, 'c')};
    EXPECT_EQ(fetch_failure(primary_url("Warvel_Setup_7.0.0.exe"), digest, "7.0.0"),
              "A assinatura digital do instalador não pode ser verificada neste sistema.");
    EXPECT_EQ(primary.hits().size(), 1u);
    EXPECT_EQ(temp_entries(), 0u);
}

// The "installer" is a script that writes down its arguments and whether it
// received a descriptor the client holds open without close-on-exec.
TEST_F(InstallerDownload, ConsentedUpdateStartsInstallerWithExactSwitchesAndNoHandles) {
    const fs::path out = temp_root / "out";
    fs::create_directory(out);
    const int leaked = ::dup2(::open("/dev/null", O_RDONLY), 200);  // deliberately inheritable
    ASSERT_EQ(leaked, 200);
    const std::string script =
        "#!/bin/sh\n"
        "out='" +
        out.string() +
        "'\n"
        "if [ -e /proc/self/fd/200 ]; then echo open > \"$out/fd\"; else echo closed > \"$out/fd\"; fi\n"
        "printf '%s\\n' \"$0\" \"$@\" > \"$out/args.tmp\"\n"
        "mv \"$out/args.tmp\" \"$out/args\"\n";
    primary.on("/updates/Warvel_Setup_7.0.0.exe", serve_bytes(script));

    std::string upper_digest = sha256_hex(script);
    for (char& c : upper_digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    primary.on("/updates/update.json",
               serve_bytes(manifest("7.0.0", primary_url("Warvel_Setup_7.0.0.exe"), upper_digest, "Novo HUD")));

    // The whole road: check, offer, consent, download, hand-over.
    auto queue = std::make_shared<EventQueue>();
    UpdateThread(queue, false, settings).run();
    const auto offer = queue->try_get();
    ASSERT_TRUE(offer);
    ASSERT_EQ(offer->type(), "update_available");
    accept_update(queue, std::get<events::UpdateAvailable>(offer->event), settings);
    const auto connection = wait_for_record(*queue);
    const auto quit = wait_for_record(*queue);
    ::close(leaked);
    ASSERT_TRUE(connection && quit);
    EXPECT_EQ(connection->type(), "download_started");
    EXPECT_EQ(connection->fields().dump(), R"({"text":"Baixando atualização 7.0.0..."})");
    EXPECT_FALSE(connection->generation.has_value());
    EXPECT_EQ(quit->type(), "quit_after_update");
    EXPECT_FALSE(quit->generation.has_value());

    for (int i = 0; i < 3000 && !fs::exists(out / "args"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::string args = read_file(out / "args");
    ASSERT_FALSE(args.empty());
    const std::string program = args.substr(0, args.find('\n'));
    EXPECT_TRUE(program.ends_with("/Warvel_Setup_7.0.0.exe")) << program;
    EXPECT_EQ(args.substr(program.size() + 1), "/SILENT\n/CLOSEAPPLICATIONS\n/NORESTART\n");
    EXPECT_EQ(read_file(out / "fd"), "closed\n");
}

}  // namespace
}  // namespace wvl::test

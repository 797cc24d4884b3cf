// Installer download, checks and hand-over against a real HTTPS channel.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "core/validation_error.h"
#include "installer_download_fixture.h"
#include "updates/installer_download.h"
#include "updates/secure_updates.h"
#include "updates/update_prompt.h"

namespace wvl::test {
namespace {

namespace fs = std::filesystem;

// Fetches the same file twice with the same announced version, first with the digest in upper case
// and then in lower case. Both calls must succeed, so the hexadecimal comparison ignores case, and
// each must get a folder of its own directly under temp_root.
TEST_F(InstallerDownload, VerifiedInstallerLandsInAFreshFolder) {
    primary.on("/updates/Warvel_Setup_7.0.0.exe", serve_bytes(body, "application/octet-stream"));
    std::string upper = digest;
    // The cast to unsigned char is needed because std::toupper is undefined for negative values
    // other than EOF, and plain char may be signed.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    const fs::path first = fetch_installer(primary_url("Warvel_Setup_7.0.0.exe"), upper, "7.0.0", settings);
    const fs::path second = fetch_installer(primary_url("Warvel_Setup_7.0.0.exe"), digest, "7.0.0", settings);
    for (const fs::path& installer : {first, second}) {
        EXPECT_EQ(installer.filename(), "Warvel_Setup_7.0.0.exe");
        EXPECT_EQ(installer.parent_path().parent_path(), temp_root);
        EXPECT_TRUE(installer.parent_path().filename().string().starts_with("Warvel-update-"));
        EXPECT_EQ(read_file(installer), body);
        // The finished installer has its final name, and no partial file may stay beside it.
        EXPECT_FALSE(fs::exists(installer.parent_path() / "download.part"));
    }
    EXPECT_NE(first.parent_path(), second.parent_path());  // never reused
    EXPECT_EQ(primary.last_user_agent(), "Warvel/6.5.1");
}

struct RefusedCase {
    const char* name;
    std::string file;    // installer file name in the address
    std::string latest;  // announced version
    std::string sha;     // empty: the body's digest
    const char* error;
};

// GoogleTest finds this overload by argument lookup and prints the case name in failure messages
// instead of a dump of the struct's bytes.
void PrintTo(const RefusedCase& c, std::ostream* out) { *out << c.name; }

// The fixture already brings in the GoogleTest base class, so the parameter comes through
// WithParamInterface. TestWithParam would add a second Test base.
class RefusedBeforeDownload : public InstallerDownload, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedBeforeDownload, NoByteIsFetchedAndNothingIsLeft) {
    const RefusedCase& c = GetParam();
    // The file is really on offer, so an empty hit list below means that the client refused by
    // itself, not that the server had nothing to give.
    primary.on("/updates/" + c.file, serve_bytes(body));
    EXPECT_EQ(fetch_failure(primary_url(c.file), c.sha.empty() ? digest : c.sha, c.latest), c.error);
    EXPECT_TRUE(primary.hits().empty());
    EXPECT_EQ(temp_entries(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, RefusedBeforeDownload,
                         ::testing::Values(RefusedCase{"name_of_another_version", "Warvel_Setup_7.0.1.exe", "7.0.0", "",
                                                       "O nome do instalador não corresponde à versão anunciada."},
                                           RefusedCase{"name_with_leading_zero", "Warvel_Setup_7.00.0.exe", "7.0.0", "",
                                                       "O nome do instalador não corresponde à versão anunciada."},
                                           RefusedCase{"same_version_four_groups", "Warvel_Setup_6.5.1.exe", "6.5.1.0",
                                                       "", "A atualização deve ter versão superior à instalada."},
                                           RefusedCase{"older_version", "Warvel_Setup_6.4.0.exe", "6.4.0", "",
                                                       "A atualização deve ter versão superior à instalada."},
                                           RefusedCase{"invalid_version", "Warvel_Setup_7.0.0.exe", "7.0.0-beta", "",
                                                       "Versão do instalador inválida."},
                                           RefusedCase{"bad_digest_text", "Warvel_Setup_7.0.0.exe", "7.0.0", "xyz",
                                                       "O instalador requer endereço HTTPS e SHA-256 válidos."},
                                           RefusedCase{"manifest_name", "update.json", "7.0.0", "",
                                                       "O instalador requer endereço HTTPS e SHA-256 válidos."}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(InstallerDownload, DigestMismatchLeavesNothing) {
    // One extra byte keeps the name, version and size acceptable, which leaves the digest as the
    // only check that can fail.
    primary.on("/updates/Warvel_Setup_7.0.0.exe", serve_bytes(body + "!"));
    EXPECT_EQ(fetch_failure(primary_url("Warvel_Setup_7.0.0.exe"), digest, "7.0.0"),
              "O SHA-256 do instalador não confere.");
    EXPECT_EQ(temp_entries(), 0u);
}

TEST_F(InstallerDownload, OneByteOverTheSizeCapLeavesNoFileAndNoFolder) {
    // The digest would not match these bytes either, so the size message shows that the cap is
    // applied before the digest is judged.
    primary.on("/updates/Warvel_Setup_7.0.0.exe", serve_generated(INSTALLER_MAX_BYTES + 1));
    EXPECT_EQ(fetch_failure(primary_url("Warvel_Setup_7.0.0.exe"), digest, "7.0.0"), "Instalador muito grande.");
    EXPECT_EQ(temp_entries(), 0u);
}

TEST_F(InstallerDownload, RedirectIsRefusedBeforeItsTargetIsContacted) {
    // The target offers the right bytes under the right name. Following the redirect would
    // therefore succeed, and only the refusal keeps its hit list empty.
    elsewhere.on("/Warvel_Setup_7.0.0.exe", serve_bytes(body));
    legacy.on("/Warvel_Setup_7.0.0.exe", serve_redirect(elsewhere_url("Warvel_Setup_7.0.0.exe")));
    EXPECT_EQ(fetch_failure(legacy_url("Warvel_Setup_7.0.0.exe"), digest, "7.0.0"),
              "Redirecionamento de atualização recusado antes de acessar o destino.");
    EXPECT_TRUE(elsewhere.hits().empty());
    EXPECT_EQ(temp_entries(), 0u);
}

TEST_F(InstallerDownload, StalledAndBrokenDownloadsLeaveNothing) {
    primary.on("/updates/Warvel_Setup_7.0.0.exe", serve_stalled(primary));
    // The handler sends a few bytes and then stalls, so a reply that has begun does not lift the
    // limit. The 2 seconds set here are the 2000 ms in the message.
    settings.installer_timeout = std::chrono::seconds(2);
    EXPECT_EQ(fetch_failure(primary_url("Warvel_Setup_7.0.0.exe"), digest, "7.0.0"),
              "Tempo esgotado: o servidor de atualização não respondeu em 2000 ms.");
    EXPECT_EQ(temp_entries(), 0u);

    // The longer limit is restored so that the next failure comes from the 404 and not from the
    // clock.
    settings.installer_timeout = std::chrono::seconds(20);
    primary.on("/updates/Warvel_Setup_7.0.0.exe", serve_status(404));
    // fetch_failure returns this marker when nothing was thrown, so the check accepts whatever
    // error text the 404 leads to.
    EXPECT_NE(fetch_failure(primary_url("Warvel_Setup_7.0.0.exe"), digest, "7.0.0"), "(no failure)");
    EXPECT_EQ(temp_entries(), 0u);
}

TEST_F(InstallerDownload, FailedUpdateIsReportedAndNothingStarts) {
    EventQueue queue;
    // Refused before anything is announced or downloaded.
    download_and_install_update(queue, "http://localhost/updates/Warvel_Setup_7.0.0.exe", digest, "7.0.0", settings);
    // Draining empties the queue, so the records of the second attempt start again at index 0.
    auto records = queue.drain();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].type(), "update_error");
    EXPECT_EQ(records[0].fields()["message"], "A atualização requer HTTPS sem parâmetros ou redirecionamentos.");

    primary.on("/updates/Warvel_Setup_7.0.0.exe", serve_bytes(body));
    // This digest is well formed but is not the body's. The attempt therefore passes the early
    // checks, announces the download and fails only once the bytes are hashed, which gives two
    // records instead of one.
    download_and_install_update(queue, primary_url("Warvel_Setup_7.0.0.exe"), std::string(64, '0'), "7.0.0", settings);
    records = queue.drain();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].type(), "download_started");
    EXPECT_EQ(records[1].type(), "update_error");
    EXPECT_EQ(records[1].fields().dump(), R"({"message":"O SHA-256 do instalador não confere."})");
    EXPECT_EQ(temp_entries(), 0u);
}

}  // namespace
}  // namespace wvl::test

// The update helper process: the check and the download go through it, and
// every way it can misbehave ends as an ordinary update failure.

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "core/paths.h"
#include "update_fixture.h"
#include "updates/installer_download.h"
#include "updates/secure_updates.h"
#include "updates/update_helper.h"

namespace wvl::test {
namespace {

namespace fs = std::filesystem;

// The real helper (this program in its helper mode) carries the settings
// across: the answer is the one the channels give in-process.
TEST_F(UpdateFixture, HelperSettingsRoundTripUnchanged) {
    settings.release_public_key = "key";
    settings.legacy_ca_file = fs::path(u8"/tmp/João/ca.crt");
    settings.now = [] { return std::chrono::system_clock::now() - std::chrono::hours(48); };
    const std::string text = helper_settings_text(settings);
    EXPECT_EQ(text.find_first_not_of(std::string(" !\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`"
                                                 "abcdefghijklmnopqrstuvwxyz{|}~")),
              std::string::npos)
        << text;
    const UpdateSettings back = helper_settings_from_text(text);
    EXPECT_EQ(back.web_host, settings.web_host);
    EXPECT_EQ(back.server_address, settings.server_address);
    EXPECT_EQ(back.primary_connect_port, settings.primary_connect_port);
    EXPECT_EQ(back.legacy_connect_port, settings.legacy_connect_port);
    EXPECT_EQ(back.primary_ca_file, settings.primary_ca_file);
    EXPECT_EQ(back.legacy_ca_file, settings.legacy_ca_file);
    EXPECT_EQ(back.manifest_timeout, settings.manifest_timeout);
    EXPECT_EQ(back.installer_timeout, settings.installer_timeout);
    EXPECT_EQ(back.release_public_key, "key");
    const auto drift = back.now() - settings.now();
    EXPECT_LT(std::chrono::abs(drift), std::chrono::minutes(1));
}

}  // namespace
}  // namespace wvl::test

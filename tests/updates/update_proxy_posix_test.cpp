// The manifest check through an HTTPS proxy on 127.0.0.1 (the proxy double
// is written against POSIX sockets).

#include <gtest/gtest.h>

#include "connect_proxy.h"
#include "update_fixture.h"
#include "updates/secure_updates.h"

namespace wvl::test {
namespace {

class ProxiedChannels : public UpdateFixture {};

// Behind an HTTPS proxy the tunnel's "200 Connection established" is not the
// channel's answer: both channels are read through the proxy.
TEST_F(ProxiedChannels, BothChannelsAnswerThroughAnHttpsProxy) {
    ConnectProxy proxy;
    ScopedEnv https_proxy("https_proxy", proxy.url().c_str());
    ScopedEnv upper("HTTPS_PROXY", nullptr);
    ScopedEnv all("ALL_PROXY", nullptr);
    ScopedEnv no_proxy("no_proxy", nullptr);
    ScopedEnv upper_no_proxy("NO_PROXY", nullptr);

    primary.on("/updates/update.json", serve_bytes(manifest("7.1.0", primary_url("Warvel_Setup_7.1.0.exe"), kDigest)));
    EXPECT_EQ(get_manifest(settings)["version"], "7.1.0");
    primary.on("/updates/update.json", serve_status(404));
    legacy.on("/update.json", serve_bytes(manifest("7.0.0", legacy_url("Warvel_Setup_7.0.0.exe"), kDigest)));
    EXPECT_EQ(get_manifest(settings)["version"], "7.0.0");

    const std::string primary_target = "localhost:" + std::to_string(primary.port());
    const std::string legacy_target = "127.0.0.1:" + std::to_string(legacy.port());
    EXPECT_EQ(proxy.targets(), (std::vector<std::string>{primary_target, primary_target, legacy_target}));
}

}  // namespace
}  // namespace wvl::test

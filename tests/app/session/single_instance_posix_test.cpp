// The channel's socket on POSIX: one a crashed client left behind is taken
// over, and nobody else can reach the socket file.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "core/platform/instance_channel.h"

namespace wvl {
namespace {

TEST(InstanceChannelPosix, LeftBehindSocketIsTakenOverAndPrivate) {
    std::random_device random;
    const std::string name = platform::instance_channel_name("test-" + std::to_string(random()));
    // A client that ended without closing: the socket file stays, nobody listens.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.data(), name.size());
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(fd);

    auto result = platform::InstanceChannel::listen(name, [](std::string_view) { return std::string("ok"); });
    ASSERT_EQ(result.claim, platform::InstanceChannel::Claim::listening) << result.error;
    struct stat info {};
    ASSERT_EQ(::lstat(name.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(platform::ask_instance(name, "anything", std::chrono::seconds(5)), "ok");
    result.channel.reset();
    EXPECT_NE(::access(name.c_str(), F_OK), 0) << "the socket file stays after the client";
}

// A file of that name that is no socket is never removed.
TEST(InstanceChannelPosix, ForeignFileIsLeftAlone) {
    std::random_device random;
    const std::string name = platform::instance_channel_name("test-" + std::to_string(random()));
    {
        FILE* f = std::fopen(name.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fclose(f);
    }
    auto result = platform::InstanceChannel::listen(name, [](std::string_view) { return std::string(); });
    EXPECT_EQ(result.claim, platform::InstanceChannel::Claim::failed);
    EXPECT_EQ(::access(name.c_str(), F_OK), 0);
    ::unlink(name.c_str());
}

}  // namespace
}  // namespace wvl

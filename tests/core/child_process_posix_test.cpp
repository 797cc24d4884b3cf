/*
 * Runs real shell commands through spawn_child and checks what a child inherits and how its end
 * reads back through wait_child and exit_code, then checks write_all on a pipe with no reader.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "core/platform/posix_process.h"

namespace wvl::platform {
namespace {

// Everything the descriptor gives until its end.
std::string read_to_end(int fd) {
    std::string text;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    return text;
}

TEST(SpawnChild, TheChildGetsItsStreamsAndNothingElseOfOurs) {
    // A descriptor some library opened without close-on-exec.
    const int stray = ::fcntl(STDERR_FILENO, F_DUPFD, 60);
    // F_DUPFD takes the lowest free number from 60 up, so the stray cannot pass for one of the 0
    // to 3 expected in the listing.
    ASSERT_GE(stray, 60);
    int input[2], output[2];
    ASSERT_TRUE(make_pipe(input));
    ASSERT_TRUE(make_pipe(output));

    const Spawned child =
        spawn_child({"sh", "-c", "cat; ls /proc/self/fd"}, input[0], output[1], SpawnOptions{.search_path = true});
    ::close(input[0]);
    ::close(output[1]);
    ::close(stray);
    ASSERT_FALSE(child.error) << *child.error;
    const std::string words = "olá\n";
    // cat copies until its input ends, so ls starts only after input[1] is closed below.
    EXPECT_TRUE(write_all(input[1], words.data(), words.size()));
    ::close(input[1]);
    // The read ends only when no write end is left, which is why output[1] was closed here right
    // after the spawn.
    const std::string seen = read_to_end(output[0]);
    ::close(output[0]);
    const std::optional<int> status = wait_child(child.pid);
    ASSERT_TRUE(status);
    EXPECT_EQ(exit_code(*status), 0);

    ASSERT_TRUE(seen.starts_with(words)) << seen;
    // ls's own listing: its three streams and the folder it reads, no stray
    // descriptor and no end of our pipes.
    EXPECT_EQ(seen.substr(words.size()), "0\n1\n2\n3\n");
}

TEST(SpawnChild, AMissingProgramIsAnErrorAndASignalIsNoExitCode) {
    const Spawned missing = spawn_child({"/nonexistent/warvel-none"}, -1, -1);
    ASSERT_TRUE(missing.error);
    EXPECT_FALSE(missing.error->empty());

    // The shell expands $$ to its own pid, so it dies by signal 9 and leaves no exit status.
    const Spawned killed = spawn_child({"sh", "-c", "kill -9 $$"}, -1, -1, SpawnOptions{.search_path = true});
    ASSERT_FALSE(killed.error);
    const std::optional<int> status = wait_child(killed.pid);
    ASSERT_TRUE(status);
    EXPECT_EQ(exit_code(*status), -1);
    EXPECT_EQ(wait_child(killed.pid), std::nullopt);  // reaped once only
}

TEST(WriteAll, AReaderThatWentIsAFailedWriteNotASignal) {
    int ends[2];
    ASSERT_TRUE(make_pipe(ends));
    ::close(ends[0]);
    // 100 bytes fit in an empty pipe, so the failure comes from the closed read end.
    const std::string bytes(100, 'x');
    EXPECT_FALSE(write_all(ends[1], bytes.data(), bytes.size()));
    ::close(ends[1]);
}

}  // namespace
}  // namespace wvl::platform

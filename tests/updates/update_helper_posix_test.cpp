// The update helper process on POSIX systems, played by shell scripts:
// every way it can misbehave ends as an ordinary update failure, and it
// inherits nothing but its pipe.

#include <fcntl.h>
#include <unistd.h>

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

const std::string kPrefix = "Falha no processo de atualização: ";

struct HelperFault {
    const char* name;
    const char* script;   // what the helper does instead of its work
    const char* message;  // the failure text after the common prefix
};

std::vector<HelperFault> helper_faults() {
    return {
        {"Crashes", "kill -SEGV $$\n", "terminou sem resposta (sinal 11)."},
        {"ExitsEarlyWithAnError", "exit 3\n", "terminou sem resposta (código de saída 3)."},
        {"ExitsAfterProgressOnly", "echo '{\"progress\": 0}'\necho '{\"progress\": 512}'\n",
         "terminou sem resposta (código de saída 0)."},
        {"WritesGarbage", "echo 'HTTP/1.1 200 OK'\nsleep 30\n", "resposta ilegível."},
        {"WritesAnArray", "echo '[1, 2]'\n", "resposta ilegível."},
        {"AnswersWithoutTheResult", "echo '{\"ok\": true}'\n", "resposta ilegível."},
        {"WritesAnEndlessLine",
         "while :; do printf 'xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx'; done\n",
         "resposta ilegível."},
        {"HangsPastTheTimeOut", "echo '{\"progress\": 0}'\nexec sleep 30\n", "sem resposta em 400 ms."},
    };
}

class HelperFaults : public UpdateFixture, public ::testing::WithParamInterface<HelperFault> {
protected:
    HelperFaults() {
        const fs::path script = temp_root.parent_path() / (std::string("helper-") + GetParam().name + ".sh");
        std::ofstream(script) << "#!/bin/sh\n" << GetParam().script;
        fs::permissions(script, fs::perms::owner_all);
        settings.helper_program = script;
        settings.manifest_timeout = std::chrono::milliseconds(200);
        settings.installer_timeout = std::chrono::milliseconds(200);
        settings.helper_grace = std::chrono::milliseconds(200);
    }
};

// The manual check and the consented download each report the helper's
// failure as they report any other: update_error with the message, logged
// with the usual prefix, and no download folder left behind.
TEST_P(HelperFaults, EndAsAnOrdinaryUpdateFailure) {
    const std::string expected = kPrefix + GetParam().message;
    auto queue = std::make_shared<EventQueue>();
    UpdateThread(queue, true, settings).run();
    auto records = queue->drain();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].type(), "update_error");
    EXPECT_EQ(records[0].fields()["message"], expected);

    // An automatic check says nothing.
    UpdateThread(queue, false, settings).run();
    EXPECT_TRUE(queue->drain().empty());

    download_and_install_update(*queue, primary_url("Warvel_Setup_7.0.0.exe"), std::string(64, 'a'), "7.0.0", settings);
    records = queue->drain();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].type(), "download_started");
    EXPECT_EQ(records[1].type(), "update_error");
    EXPECT_EQ(records[1].fields()["message"], expected);
    EXPECT_EQ(temp_entries(), 0u);
    EXPECT_TRUE(primary.hits().empty());

    const std::string log = [] {
        std::ifstream in(places().log_path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    EXPECT_NE(log.find("Falha ao verificar atualização: " + expected), std::string::npos);
    EXPECT_NE(log.find("Falha na atualização: " + expected), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Table, HelperFaults, ::testing::ValuesIn(helper_faults()),
                         [](const auto& info) { return std::string(info.param.name); });

// The helper gets the pipe as its output, the null device as input and error,
// and nothing else the client holds open, even without close-on-exec.
TEST_F(UpdateFixture, HelperInheritsOnlyThePipe) {
    const int leaked = ::dup2(::open("/dev/null", O_RDONLY), 200);  // deliberately inheritable
    ASSERT_EQ(leaked, 200);
    const fs::path script = temp_root.parent_path() / "helper-handles.sh";
    std::ofstream(script) << "#!/bin/sh\n"
                             "fd200=closed; [ -e /proc/self/fd/200 ] && fd200=open\n"
                             "echo \"{\\\"error\\\": \\\"$(readlink /proc/self/fd/0) $(readlink /proc/self/fd/2) "
                             "$(readlink /proc/self/fd/1 | cut -c1-5) $fd200\\\"}\"\n";
    fs::permissions(script, fs::perms::owner_all);
    settings.helper_program = script;
    std::string failure;
    try {
        get_manifest(settings);
    } catch (const std::exception& error) {
        failure = error.what();
    }
    ::close(leaked);
    // $(...) runs in a subshell whose output is its own pipe: fd 1 is checked
    // to be a pipe, not which one.
    EXPECT_EQ(failure, "/dev/null /dev/null pipe: closed");
}

}  // namespace
}  // namespace wvl::test

// The Windows platform layer on Windows (Wine in CI): data folder, log lines,
// wide file names, the updater's folders and files, the PowerShell signature
// inspection and the installer's command line. Children are this program
// under another name (helper_programs.cpp).

#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <thread>

#include "app/session/platform/alert_output.h"
#include "core/file_read.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/platform/instance_channel.h"
#include "core/platform/system.h"
#include "core/platform/terminal.h"
#include "core/platform/windows_process.h"
#include "core/platform/windows_text.h"
#include "core/text.h"
#include "tests/windows/helper_programs.h"
#include "updates/installer_download.h"
#include "updates/signature_inspection.h"
#include "updates/update_platform.h"

namespace wvl {
namespace {

namespace fs = std::filesystem;
using wintest::utf8;

// Going through char8_t makes the path constructor read the bytes as UTF-8; from plain char it
// would use the ANSI code page on Windows and garble names such as "日本".
fs::path u8path(std::string_view text) { return fs::path(std::u8string(text.begin(), text.end())); }

// A fresh folder below the temporary folder whose name needs UTF-16: the
// ANSI code page cannot spell it.
class WideTempDir {
public:
    // The random suffix keeps test processes that run side by side out of each other's folder.
    WideTempDir() {
        _path = fs::temp_directory_path() / u8path("warvel teste ação 日本 " + to_hex(secure_random_bytes(4)));
        fs::create_directories(_path);
    }
    // The error_code overload matters here: an exception leaving a destructor would end the
    // program. If a child still runs from the folder or holds a file open, Windows refuses the
    // removal and the folder stays behind.
    ~WideTempDir() {
        std::error_code ignored;
        fs::remove_all(_path, ignored);
    }
    const fs::path& path() const { return _path; }
    // The name is UTF-8 and may contain slashes, so "voz/echo ç.exe" gives a nested path. Nothing
    // is created on disk; the caller makes the parent folder.
    fs::path operator/(std::string_view name) const { return _path / u8path(name); }

private:
    fs::path _path;
};

// Waits for a file that a child writes, up to 30 s (Wine starts processes slowly).
std::optional<std::string> wait_for_file(const fs::path& path) {
    // 300 tries with 100 ms between them make up the 30 s. write_beside_self renames a finished
    // file into place, so the first read that succeeds sees the whole content, and an empty file
    // also ends the wait.
    for (int i = 0; i < 300; ++i) {
        if (auto bytes = read_file_bytes(path)) return bytes;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return std::nullopt;
}

// The file name of the target picks the role, because main() looks at its own name. It tests the
// names in order, with "reader" before "echo" before "helper", and a name that matches none would
// make the child run the whole test suite.
fs::path copy_of_self(const fs::path& target) {
    fs::create_directories(target.parent_path());
    fs::copy_file(wintest::own_path(), target, fs::copy_options::overwrite_existing);
    return target;
}

// The pipe is escaped because a bare one would mean alternation in the regex. It is a std::string
// so that the tests can join the expected text to it with +.
const std::string kStamp = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} \| )";

// The variables are set before places() is asked, because the expected data folder is built from
// APPDATA.
TEST(WindowsPlaces, DataFolderComesFromAppdataAndResourcesLieBesideTheProgram) {
    WideTempDir dir;
    const fs::path appdata = dir / "Roaming João";
    _wputenv_s(L"WVL_DATA_DIR", L"");  // removes it
    platform::set_env("APPDATA", appdata);
    ASSERT_EQ(platform::env_path("APPDATA"), appdata);
    EXPECT_EQ(platform::env_string("APPDATA"), utf8(appdata));
    // A removed variable must read as absent, not as an empty path.
    EXPECT_EQ(platform::env_path("WVL_DATA_DIR"), std::nullopt);

    const Places& fixed = places();
    EXPECT_EQ(fixed.data_dir, appdata / "Warvel");
    EXPECT_TRUE(fs::is_directory(fixed.data_dir));
    EXPECT_EQ(fixed.config_path, appdata / "Warvel" / "config.json");
    // Both sides go through canonical, so two spellings of the same folder still compare equal.
    EXPECT_EQ(fs::canonical(fixed.install_dir), fs::canonical(wintest::own_path().parent_path()));
    EXPECT_EQ(fixed.resource_root, fixed.install_dir);
    EXPECT_EQ(resource_path("certs/server.crt"), fixed.install_dir / "certs" / "server.crt");

    log("Conexão perdida: rede caiu");
    const auto written = read_file_bytes(fixed.log_path);
    ASSERT_TRUE(written);
    // regex_match has to cover the whole file, so an earlier line or a stray byte in the log fails
    // the test too.
    EXPECT_TRUE(std::regex_match(*written, std::regex(kStamp + "Conexão perdida: rede caiu\r\n"))) << *written;
}

// Each entry ends in CR LF, but a line feed inside the message stays a bare one. A stream in text
// mode would turn "primeira\nsegunda" into "primeira\r\nsegunda" and break the second half of the
// pattern.
TEST(WindowsLog, LinesEndInCrLfAndKeepTheirBytes) {
    WideTempDir dir;
    const fs::path file = dir / "client ação.log";
    log_to(file, "OFFLINE: Zé");
    log_to(file, "Falha na voz: primeira\nsegunda");
    const auto bytes = read_file_bytes(file);
    ASSERT_TRUE(bytes);
    EXPECT_TRUE(std::regex_match(
        *bytes, std::regex(kStamp + "OFFLINE: Zé\r\n" + kStamp + "Falha na voz: primeira\nsegunda\r\n")))
        << *bytes;
    EXPECT_EQ(platform::line_ending(), "\r\n");
}

TEST(WindowsFiles, WideNamesAreWrittenReplacedAndRead) {
    WideTempDir dir;
    const fs::path file = dir / "configuração 日本.json";
    platform::write_file_atomically(file, "{\"a\": 1}\r\n");
    // The second write meets an existing file, so this exercises the replacement and not just the
    // creation.
    platform::write_file_atomically(file, "{\"b\": 2}\r\n");
    EXPECT_EQ(read_file_bytes(file), "{\"b\": 2}\r\n");
    // The count has to come before the certificate and the appended file are made in the same
    // folder, or it would no longer be 1.
    int entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 1) << "the temporary file of the replacement stayed behind";

    // The shipped certificate is read this way before OpenSSL or curl see it.
    const fs::path certificate = dir / "Usuários/João/certs/server.crt";
    fs::create_directories(certificate.parent_path());
    std::ofstream(certificate, std::ios::binary) << "-----BEGIN CERTIFICATE-----\n";
    EXPECT_EQ(read_file_bytes(certificate), "-----BEGIN CERTIFICATE-----\n");
    EXPECT_EQ(read_file_bytes(dir / "ausente.crt"), std::nullopt);
    // A folder gives nullopt just as a missing file does, with no exception.
    EXPECT_EQ(read_file_bytes(dir.path()), std::nullopt);

    // Appending creates a missing file but not a missing folder, and that failure comes back as
    // false instead of an exception.
    EXPECT_TRUE(platform::append_to_file(dir / "anexo ç.txt", "x"));
    EXPECT_FALSE(platform::append_to_file(dir / "pasta ausente/anexo.txt", "x"));
}

TEST(WindowsFiles, SecureRandomComesFromTheSystem) {
    const std::string a = secure_random_bytes(32);
    const std::string b = secure_random_bytes(32);
    EXPECT_EQ(a.size(), 32u);
    // Two honest draws of 32 bytes coincide with a chance of 1 in 2^256, so equal values mean a
    // broken source.
    EXPECT_NE(a, b);
    // The pattern fixes the version digit at 4 and the variant digit at 8, 9, a or b, whose top
    // two bits are 10, as a random UUID requires.
    EXPECT_TRUE(std::regex_match(uuid4_text(),
                                 std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
}

TEST(WindowsUpdateFiles, PrivateFoldersAreNewEveryTime) {
    WideTempDir dir;
    // Both calls get the same parent and prefix, so the 16 hex digits at the end of the name are
    // what tells the folders apart.
    const fs::path first = platform::create_private_directory(dir.path(), "Warvel-update-");
    const fs::path second = platform::create_private_directory(dir.path(), "Warvel-update-");
    EXPECT_NE(first, second);
    for (const fs::path& folder : {first, second}) {
        EXPECT_TRUE(fs::is_directory(folder));
        EXPECT_TRUE(std::regex_match(utf8(folder.filename()), std::regex("Warvel-update-[0-9a-f]{16}")));
    }
    // The folder admits its creator: files can be made and read inside.
    platform::write_file_atomically(first / "download.part", "abc");
    EXPECT_EQ(read_file_bytes(first / "download.part"), "abc");
}

TEST(WindowsUpdateFiles, ExclusiveFileRefusesAnExistingName) {
    WideTempDir dir;
    const fs::path file = dir / "download.part";
    std::FILE* out = platform::create_exclusive_file(file);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(std::fwrite("abc", 1, 3, out), 3u);
    // The three bytes may still sit in the stdio buffer; closing the file writes them out before
    // the read below.
    std::fclose(out);
    EXPECT_EQ(read_file_bytes(file), "abc");
    EXPECT_THROW(platform::create_exclusive_file(file), std::system_error);
    // The refused call must leave the content alone: a mode that truncates first and fails
    // afterwards would show up here as an empty file.
    EXPECT_EQ(read_file_bytes(file), "abc");
}

// Failures name the file in UTF-8, like every other message, whatever the
// ANSI code page can spell.
TEST(WindowsUpdateFiles, FailuresNameTheFileInUtf8) {
    WideTempDir dir;
    // The folder "ausente" is not created, so both calls in the list have to fail on this path.
    const fs::path missing = dir / "ausente/Warvel_Setup_6.5.2.exe";
    // The unary plus turns each lambda into a plain function pointer. Without it the two would
    // have different types and could not share one initializer list.
    for (auto attempt : {+[](const fs::path& p) { platform::create_exclusive_file(p); },
                         +[](const fs::path& p) { platform::hold_unchanged(p); }}) {
        try {
            attempt(missing);
            ADD_FAILURE() << "no failure for a missing folder";
        } catch (const std::system_error& e) {
            // system_error is caught before its base class std::exception, so a failure of another
            // type lands in the second handler and counts as an error of the test.
            EXPECT_NE(std::string(e.what()).find(utf8(missing)), std::string::npos) << e.what();
        } catch (const std::exception& e) {
            ADD_FAILURE() << "unexpected failure: " << e.what();
        }
    }
}

// While the hold lasts the file can be read, but deleting it, opening it for writing and replacing
// it each fail.
TEST(WindowsUpdateFiles, HeldInstallerCannotBeChangedOrDeleted) {
    WideTempDir dir;
    const fs::path file = dir / "Warvel_Setup_6.5.2.exe";
    platform::write_file_atomically(file, "MZ");
    auto held = platform::hold_unchanged(file);
    EXPECT_EQ(read_file_bytes(file), "MZ");
    EXPECT_FALSE(DeleteFileW(file.c_str()));
    // This open offers every kind of sharing itself, so a refusal can only come from what the
    // holder's handle permits.
    HANDLE writer = CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
    if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);
    EXPECT_THROW(platform::write_file_atomically(file, "XX"), std::system_error);
    // The deletion that succeeds after the release shows that the hold, and not some other
    // obstacle, caused the failures above.
    held.reset();
    EXPECT_TRUE(DeleteFileW(file.c_str()));
}

// The installer gets exactly its path and the three switches, however its
// folder is spelt, and runs in its own folder, not in the client's.
TEST(WindowsInstaller, StartsWithTheSilentSwitches) {
    WideTempDir dir;
    // The space, the apostrophe and the accented letters put the quoting of the command line to
    // the test, and the prefix Warvel_Setup_ makes the copy act as the installer.
    const fs::path installer = copy_of_self(dir / "Warvel-update-ação O'Brien/Warvel_Setup_6.5.2.exe");
    const std::vector<std::string> switches(std::begin(INSTALLER_ARGUMENTS), std::end(INSTALLER_ARGUMENTS));
    // The switches are spelt out here so that a change to INSTALLER_ARGUMENTS has to be made
    // knowingly in this test as well.
    ASSERT_EQ(switches, (std::vector<std::string>{"/SILENT", "/CLOSEAPPLICATIONS", "/NORESTART"}));
    platform::launch_detached(installer, switches);
    const auto arguments = wait_for_file(installer.parent_path() / "args.json");
    ASSERT_TRUE(arguments) << "the installer did not start";
    // The first element is the program word of the command line, so the path itself must also
    // survive the quoting.
    EXPECT_EQ(Json::parse(*arguments), Json::array({utf8(installer), "/SILENT", "/CLOSEAPPLICATIONS", "/NORESTART"}));
    const auto folder = wait_for_file(installer.parent_path() / "folder.txt");
    ASSERT_TRUE(folder);
    // The child may spell its folder differently, so the two are compared as places on disk and
    // not as text.
    EXPECT_TRUE(fs::equivalent(u8path(*folder), installer.parent_path())) << *folder;
}

// The log opens in the system's notepad, never in a notepad.exe that the
// search path would find first in the current folder.
TEST(WindowsLogViewer, NotepadComesFromTheSystemFolder) {
    WideTempDir dir;
    const fs::path planted = copy_of_self(dir / "notepad.exe");
    const fs::path log_file = dir / "client.log";
    platform::write_file_atomically(log_file, "linha\r\n");
    const fs::path before = fs::current_path();
    fs::current_path(dir.path());
    const bool started = platform::open_text_file(log_file);
    // The current folder belongs to the whole process: later tests depend on it, and Windows does
    // not remove a folder that is some process's current one.
    fs::current_path(before);
    EXPECT_TRUE(started);
    // The stand-in writes its mark at once; Wine starts a program within seconds.
    Sleep(5000);
    EXPECT_FALSE(fs::exists(dir / "planted.txt")) << "the planted notepad.exe was started";
}

// The client's channel is a named pipe of this user's: one holder at a
// time, which answers requests; the name carries the user, as the installer
// builds it.
TEST(WindowsInstanceChannel, OneHolderAnswersRequests) {
    // The random part keeps this channel apart from that of a parallel run.
    const std::string name = platform::instance_channel_name("test-" + to_hex(secure_random_bytes(4)));
    // 257 wide characters hold the longest Windows user name, 256, and its terminating null.
    wchar_t user[257];
    DWORD size = 257;
    ASSERT_TRUE(GetUserNameW(user, &size));
    // rfind with position 0 looks at the very start only, so this is a test for the prefix.
    EXPECT_EQ(name.rfind("\\\\.\\pipe\\Warvel-" + utf8(fs::path(user)) + "-", 0), 0u) << name;

    auto first = platform::InstanceChannel::listen(name, [](std::string_view request) {
        return request == "pid" ? std::to_string(platform::current_process_id()) : std::string("?");
    });
    ASSERT_EQ(first.claim, platform::InstanceChannel::Claim::listening) << first.error;
    // The first channel object is still alive here, and that is what makes the second claim fail
    // with taken.
    auto second = platform::InstanceChannel::listen(name, [](std::string_view) { return std::string(); });
    EXPECT_EQ(second.claim, platform::InstanceChannel::Claim::taken);
    // Each round is a new request, so the holder must go back to waiting after it has answered.
    for (int i = 0; i < 3; ++i)  // one after another, as the installer asks
        EXPECT_EQ(platform::ask_instance(name, "pid", std::chrono::seconds(5)), std::to_string(GetCurrentProcessId()));
    // Destroying the channel object gives the name up; a request then finds nobody and yields
    // nullopt.
    first.channel.reset();
    EXPECT_EQ(platform::ask_instance(name, "pid", std::chrono::seconds(2)), std::nullopt);
}

TEST(WindowsInstaller, MissingProgramFailsWithoutStarting) {
    WideTempDir dir;
    // The failure to start reaches the caller as an exception.
    EXPECT_THROW(platform::launch_detached(dir / "Warvel_Setup_9.9.9.exe", {"/SILENT"}), std::system_error);
}

// The update's helper: its output comes back through the pipe until it ends,
// its exit code is told in words, and a helper that hangs is ended.
TEST(WindowsUpdateHelper, OutputExitAndKill) {
    WideTempDir dir;
    const fs::path helper = copy_of_self(dir / "atualização/helper ç.exe");
    // Reads until the first result that is not data, so a time-out ends the loop just as the end
    // of the output does. The loop counts on read_some adding to the string instead of replacing
    // it.
    auto read_all = [](platform::HelperProcess& process) {
        std::string out;
        while (process.read_some(out, std::chrono::seconds(10)) == platform::HelperProcess::Read::data) {
        }
        return out;
    };

    auto done = platform::start_helper(helper, {"--verificar", "O'Brien ação"});
    EXPECT_EQ(read_all(*done), "--verificar\nO'Brien ação\n");
    EXPECT_EQ(done->wait(), "");

    auto failed = platform::start_helper(helper, {"--exit", "7"});
    EXPECT_EQ(read_all(*failed), "--exit\n7\n");
    EXPECT_EQ(failed->wait(), "código de saída 7");

    auto hung = platform::start_helper(helper, {"--hang"});
    std::string out;
    // This loop stops at the first text, not at the end of the output: the helper prints its
    // arguments and then sleeps with the pipe open, so the end would not come.
    while (out.empty() && hung->read_some(out, std::chrono::seconds(10)) == platform::HelperProcess::Read::data) {
    }
    EXPECT_EQ(out, "--hang\n");
    // A time-out leaves the process running; ending it is a separate step for the caller.
    EXPECT_EQ(hung->read_some(out, std::chrono::milliseconds(50)), platform::HelperProcess::Read::timed_out);
    hung->kill();
    EXPECT_EQ(hung->wait(), "código de saída 1");

    EXPECT_THROW(platform::start_helper(dir / "ausente.exe", {}), std::system_error);
}

TEST(WindowsCommandLine, QuotedArgumentsSplitBackUnchanged) {
    // Backslashes are literal unless they precede a quote. "C:\Pasta com espaço\" in quotes needs
    // its last backslash doubled, or it would escape the closing quote and swallow the next
    // argument. Two backslashes before an inner quote become five, and the empty argument needs a
    // pair of quotes to exist at all.
    const std::vector<std::wstring> cases = {
        L"simples",
        L"com espaço",
        L"",
        L"aspas \"dentro\"",
        L"C:\\Pasta com espaço\\",
        L"C:\\sem\\espaco\\",
        L"barra\\\\\"aspas",
        L"tab\tdentro",
        L"ação 日本",
    };
    // CommandLineToArgvW splits the first word, the program name, by simpler rules of its own, so
    // a plain name takes that place and the cases begin at words[1].
    std::wstring command = L"programa.exe";
    for (const auto& argument : cases) command += L" " + platform::quote_argument(argument);
    int count = 0;
    LPWSTR* words = CommandLineToArgvW(command.c_str(), &count);
    // Nine cases and the program name make ten words. The ASSERT stops the test here on a
    // mismatch, before the loop could index past the array.
    ASSERT_EQ(count, static_cast<int>(cases.size()) + 1);
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(std::wstring(words[i + 1]), cases[i]) << i;
    LocalFree(words);
}

// The speech process gets the sentence on standard input, as UTF-8.
TEST(WindowsSpeech, SentenceReachesTheChildOnStandardInput) {
    WideTempDir dir;
    const fs::path reader = copy_of_self(dir / "voz/reader ç.exe");
    const std::string sentence = "Atenção: Zé perdeu o sinal.";
    // nullopt means that the child started; otherwise the optional carries the error.
    EXPECT_EQ(platform::spawn_with_input({utf8(reader), "-NoProfile"}, sentence), std::nullopt);
    EXPECT_EQ(wait_for_file(reader.parent_path() / "input.txt"), sentence);

    EXPECT_NE(platform::spawn_with_input({utf8(dir / "ausente.exe")}, sentence), std::nullopt);
    const auto command = platform::speech_command();
    ASSERT_FALSE(command.empty());
    EXPECT_EQ(u8path(command.front()), fs::path(platform::system_powershell_path()));
    // The last element, the text that follows -Command, is left out of the comparison.
    EXPECT_EQ(std::vector<std::string>(command.begin() + 1, command.end() - 1),
              (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-Command"}));
}

// A program's standard output comes back through the pipe until it ends; a
// program that cannot start gives the error instead. Windows speaks through
// PowerShell's own process, so it has no command that writes samples.
TEST(WindowsSpeech, ProgramOutputComesBackUntilTheProgramEnds) {
    WideTempDir dir;
    const fs::path echo = copy_of_self(dir / "voz/echo ç.exe");
    const std::string sentence = "Atenção: Zé perdeu o sinal.";
    std::string error;
    auto output = platform::start_reading({utf8(echo)}, sentence, error);
    ASSERT_TRUE(output) << error;
    std::string got;
    // Each read waits up to 10 s, and the loop relies on the new bytes being added to got.
    while (output->read(got, 10'000)) {
    }
    EXPECT_EQ(got, sentence);
    // Reading again after the end must return false and leave the collected text as it is.
    EXPECT_FALSE(output->read(got, 0)) << "nothing after the end";

    EXPECT_FALSE(platform::start_reading({utf8(dir / "ausente.exe")}, sentence, error));
    EXPECT_FALSE(error.empty());
    EXPECT_TRUE(platform::speech_samples_command().empty());
}

// Wine's ntdll.dll exports wine_get_version and that of Windows does not. The library is loaded in
// every Windows process, so the module handle needs no check.
bool running_under_wine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

// A stand-in for the system's PowerShell (this program, copied where
// system_powershell_path points). Wine ships a stub there, which it replaces;
// a real PowerShell is never touched.
class WindowsPowerShell : public testing::Test {
protected:
    void SetUp() override {
        const fs::path target = platform::system_powershell_path();
        const fs::path marker = target.parent_path() / "warvel-test-stand-in";
        // Test processes may run side by side: one copies, the others wait.
        HANDLE mutex = CreateMutexW(nullptr, FALSE, L"Local\\warvel-test-powershell");
        WaitForSingleObject(mutex, INFINITE);
        std::error_code ec;
        // A program at the target without the marker beside it is a real PowerShell, unless this
        // is Wine, where it is the stub that may be replaced.
        if (fs::exists(target) && !fs::exists(marker) && !running_under_wine()) {
            _skip = true;
        } else if (!fs::exists(marker) || fs::file_size(target, ec) != fs::file_size(wintest::own_path(), ec)) {
            fs::create_directories(target.parent_path());
            fs::copy_file(wintest::own_path(), target, fs::copy_options::overwrite_existing);
            std::ofstream(marker) << "stand-in of the Windows test program\n";
        }
        ReleaseMutex(mutex);
        CloseHandle(mutex);
        if (_skip) GTEST_SKIP() << "a real PowerShell is installed here";
    }
    // Carries the decision out of the locked part of SetUp: GTEST_SKIP returns at once and would
    // otherwise leave the mutex held while other processes wait for it.
    bool _skip = false;
};

TEST_F(WindowsPowerShell, SignatureInspectionPassesThePathIntact) {
    WideTempDir dir;
    // Every quote character PowerShell reads as a single quote, in the folder name.
    const fs::path installer = dir / "O'Brien \u2018x\u2019 \u201Ay\u201B ação/Warvel_Setup_6.5.2.exe";
    fs::create_directories(installer.parent_path());
    platform::write_file_atomically(installer, "MZ");

    const Json report = inspect_signature(installer);
    // The path has been quoted, encoded, decoded and unquoted again by path_of_script. A quote
    // character that was not doubled would end the literal early and cut the path short.
    EXPECT_EQ(report.at("path"), utf8(fs::canonical(installer)));
    EXPECT_EQ(report.at("status"), "Valid");
    EXPECT_EQ(fs::path(u8path(report.at("program").get<std::string>())), fs::path(platform::system_powershell_path()));
    const auto& arguments = report.at("arguments");
    ASSERT_EQ(arguments.size(), 5u);
    EXPECT_EQ(arguments[0], "powershell.exe");
    EXPECT_EQ(arguments[1], "-NoProfile");
    EXPECT_EQ(arguments[2], "-NonInteractive");
    EXPECT_EQ(arguments[3], "-EncodedCommand");
    const std::string script = signature_script(utf8(fs::canonical(installer)));
    EXPECT_EQ(arguments[4], encode_powershell_command(script));
    EXPECT_EQ(report.at("script"), script);
}

TEST_F(WindowsPowerShell, FailureAndTimeOutAreReported) {
    try {
        platform::run_powershell(encode_powershell_command("exit 3"), std::chrono::seconds(30));
        ADD_FAILURE() << "a failed script was accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "A verificação da assinatura falhou (código 3).");
    }
    const auto start = std::chrono::steady_clock::now();
    try {
        platform::run_powershell(encode_powershell_command("Start-Sleep 600"), std::chrono::seconds(1));
        ADD_FAILURE() << "a hung script was accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "A verificação da assinatura excedeu o tempo limite.");
    }
    // The bound leaves room for a slow start of the process and still shows that the call did not
    // wait for the script.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST(WindowsPowerShellText, EncodedCommandIsBase64OfUtf16Le) {
    struct Case {
        std::string script;
        std::string encoded;
    };
    // "aé" is 61 00 E9 00 in UTF-16LE, which gives "YQDpAA==". U+1F600 lies beyond 16 bits and
    // becomes the surrogates D83D DE00, bytes 3D D8 00 DE, hence "PdgA3g==".
    for (const Case& c :
         std::vector<Case>{{"aé", "YQDpAA=="}, {"\U0001F600", "PdgA3g=="}, {"", ""}, {"exit 3", "ZQB4AGkAdAAgADMA"}})
        EXPECT_EQ(encode_powershell_command(c.script), c.encoded) << c.script;
    // Each quote character is doubled with itself: ' becomes two of ' and U+2019 two of U+2019.
    // The backslash stays single, since it has no special meaning in a PowerShell literal.
    EXPECT_EQ(powershell_literal("C:\\a'b\u2019c"), "'C:\\a''b\u2019\u2019c'");
}

TEST(WindowsTerminal, StandardInputFromAPipeIsNoTerminal) {
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    ASSERT_TRUE(CreatePipe(&read_end, &write_end, nullptr, 0));
    // The standard handle is shared by the whole process, so it is kept here and put back below
    // before the pipe is closed; later tests would otherwise inherit a dead handle.
    HANDLE saved = GetStdHandle(STD_INPUT_HANDLE);
    SetStdHandle(STD_INPUT_HANDLE, read_end);
    // EXPECT and not ASSERT, so that a failure still reaches the lines that restore the input.
    EXPECT_FALSE(platform::stdin_is_terminal());
    { platform::EchoOff quiet; }  // leaves a non-console input alone
    SetStdHandle(STD_INPUT_HANDLE, saved);
    CloseHandle(read_end);
    CloseHandle(write_end);
}

}  // namespace
}  // namespace wvl

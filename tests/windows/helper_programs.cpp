// Entry of the Windows test program. Under its own name it runs the tests;
// copied under one of these names it stands in for a program that the
// platform layer starts, and records what it was given:
//   Warvel_Setup_*.exe  the installer: writes its arguments to args.json and its
//                       working folder to folder.txt beside itself
//   notepad.exe         a notepad planted outside the system folder: writes planted.txt
//   powershell.exe      PowerShell: decodes -EncodedCommand and answers like the
//                       signature script, or sleeps, or fails, as the script asks
//   *reader*.exe        the speech process: copies standard input to input.txt beside itself
//   *echo*.exe          a synthesiser writing to a pipe: copies standard input to standard output
//   *helper*.exe        the update helper: writes its arguments, one a line, then exits with
//                       the number after "--exit", or waits for ever after "--hang"

#include "tests/windows/helper_programs.h"

#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>
#include <optional>

namespace wvl::wintest {

namespace fs = std::filesystem;

fs::path own_path() {
    std::wstring buffer(32768, L'\0');
    buffer.resize(GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size())));
    return buffer;
}

std::string utf8(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

std::vector<std::string> own_arguments() {
    int count = 0;
    LPWSTR* words = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> arguments;
    for (int i = 0; i < count; ++i) arguments.push_back(utf8(fs::path(words[i])));
    LocalFree(words);
    return arguments;
}

namespace {

// Writes next to this program, through a temporary name, so a reader polling
// for the file never sees half of it.
void write_beside_self(const std::string& name, const std::string& bytes) {
    const fs::path target = own_path().parent_path() / name;
    const fs::path part = target.wstring() + L".part";
    {
        std::ofstream out(part, std::ios::binary);
        out << bytes;
    }
    fs::rename(part, target);
}

std::optional<std::string> decode_base64(const std::string& text) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        return c == '+' ? 62 : c == '/' ? 63 : -1;
    };
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < text.size(); i += 4) {
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            if (text[i + k] == '=') {
                v[k] = 0;
                ++pad;
            } else if ((v[k] = value(text[i + k])) < 0 || pad > 0) {
                return std::nullopt;
            }
        }
        const unsigned group = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
        out += static_cast<char>(group >> 16);
        if (pad < 2) out += static_cast<char>((group >> 8) & 0xFF);
        if (pad < 1) out += static_cast<char>(group & 0xFF);
    }
    return out;
}

std::string to_utf8(const std::wstring& wide) {
    if (wide.empty()) return {};
    const int size =
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string out(size, '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), size, nullptr, nullptr);
    return out;
}

bool is_single_quote(wchar_t c) { return c == L'\'' || (c >= 0x2018 && c <= 0x201B); }

// The value of the script's "$path = '...'" line, read as PowerShell reads a
// single-quoted literal: a doubled quote character is one, a lone one ends it.
std::optional<std::wstring> path_of_script(const std::wstring& script) {
    const std::wstring marker = L"$path = ";
    std::size_t i = script.find(marker);
    if (i == std::wstring::npos || !is_single_quote(script[i + marker.size()])) return std::nullopt;
    std::wstring value;
    for (i += marker.size() + 1; i < script.size(); ++i) {
        if (!is_single_quote(script[i])) {
            value += script[i];
        } else if (i + 1 < script.size() && script[i + 1] == script[i]) {
            value += script[i++];
        } else {
            return value;
        }
    }
    return std::nullopt;
}

int stand_in_powershell() {
    const std::vector<std::string> arguments = own_arguments();
    std::wstring script;
    if (arguments.size() == 5 && arguments[3] == "-EncodedCommand") {
        const std::optional<std::string> bytes = decode_base64(arguments[4]);
        if (!bytes || bytes->size() % 2 != 0) return 90;
        for (std::size_t i = 0; i < bytes->size(); i += 2)
            script += static_cast<wchar_t>(static_cast<unsigned char>((*bytes)[i]) |
                                           (static_cast<unsigned char>((*bytes)[i + 1]) << 8));
    }
    if (script.find(L"Start-Sleep") != std::wstring::npos) Sleep(INFINITE);
    if (script.find(L"exit 3") != std::wstring::npos) return 3;

    nlohmann::ordered_json report = {
        {"status", "Valid"}, {"certificate_sha256", ""}, {"timestamped", true}, {"version", "6.5.2"}};
    report["program"] = utf8(own_path());
    report["arguments"] = arguments;
    report["script"] = to_utf8(script);
    if (const auto path = path_of_script(script)) report["path"] = to_utf8(*path);
    const std::string line = report.dump() + "\r\n";
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    return 0;
}

int stand_in_installer() {
    write_beside_self("folder.txt", utf8(fs::current_path()));
    write_beside_self("args.json", nlohmann::json(own_arguments()).dump());
    return 0;
}

int stand_in_reader() {
    std::string input;
    char chunk[4096];
    DWORD got = 0;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), chunk, sizeof chunk, &got, nullptr) && got > 0)
        input.append(chunk, got);
    write_beside_self("input.txt", input);
    return 0;
}

int stand_in_echo() {
    char chunk[4096];
    DWORD got = 0, written = 0;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), chunk, sizeof chunk, &got, nullptr) && got > 0)
        WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), chunk, got, &written, nullptr);
    return 0;
}

int stand_in_helper() {
    const std::vector<std::string> arguments = own_arguments();
    int code = 0;
    std::string lines;
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        lines += arguments[i] + "\n";
        if (arguments[i] == "--exit" && i + 1 < arguments.size()) code = std::stoi(arguments[i + 1]);
    }
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), lines.data(), static_cast<DWORD>(lines.size()), &written, nullptr);
    for (const auto& argument : arguments)
        if (argument == "--hang") Sleep(INFINITE);
    return code;
}

}  // namespace
}  // namespace wvl::wintest

int main(int argc, char** argv) {
    using namespace wvl::wintest;
    const std::wstring name = own_path().filename().wstring();
    if (_wcsicmp(name.c_str(), L"powershell.exe") == 0) return stand_in_powershell();
    if (name.starts_with(L"Warvel_Setup_")) return stand_in_installer();
    if (_wcsicmp(name.c_str(), L"notepad.exe") == 0) {
        write_beside_self("planted.txt", "started");
        return 0;
    }
    if (name.find(L"reader") != std::wstring::npos) return stand_in_reader();
    if (name.find(L"echo") != std::wstring::npos) return stand_in_echo();
    if (name.find(L"helper") != std::wstring::npos) return stand_in_helper();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

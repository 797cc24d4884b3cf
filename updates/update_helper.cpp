/*
 * Both ends of the update helper process are here. On the calling side, manifest_from_helper and
 * download_in_helper hand a mode and a request to run_helper, which adds the settings, starts the
 * program and reads JSON lines until one is an answer. On the helper's side, run_update_helper
 * rebuilds the settings from its arguments, does the one job asked for and writes the answer with
 * emit. Failures cross the pipe as text plus a validation flag, so the caller throws the same kind
 * of exception the helper caught.
 */
#include "updates/update_helper.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/platform/system.h"
#include "core/validation_error.h"
#include "updates/installer_download.h"
#include "updates/secure_updates.h"
#include "updates/update_platform.h"

namespace wvl {

namespace fs = std::filesystem;

namespace {

// A line longer than any answer can be (a manifest is at most 64 KiB, six
// times that escaped) is garbage.
constexpr std::size_t kMaxLine = 512 * 1024;

// Json holds UTF-8, so paths cross as UTF-8 bytes whatever the system's native path encoding;
// text_path turns them back.
std::string path_text(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

fs::path text_path(const std::string& text) { return fs::path(std::u8string(text.begin(), text.end())); }

std::string ascii_line(const Json& value) {
    return value.dump(-1, ' ', /*ensure_ascii=*/true, Json::error_handler_t::replace);
}

// One answer line on standard output. A reader that has gone ends the helper.
void emit(const Json& value) {
    const std::string line = ascii_line(value) + "\n";
    // The flush is needed because output to a pipe is buffered: an unflushed progress line would
    // not reach the caller, whose silence limit would run out.
    if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0) std::_Exit(1);
}

[[noreturn]] void helper_failed(const std::string& detail) {
    throw std::runtime_error("Falha no processo de atualização: " + detail + ".");
}

// Runs a helper in the given mode to its answer line. Progress lines only
// show it is alive; silence past the limit ends it. A crash, an early exit,
// garbage or a time-out is an update failure like any other.
Json run_helper(const UpdateSettings& settings, const std::string& mode, Json request,
                std::chrono::milliseconds silence) {
    // Parsed back so that the settings nest as an object, not as a quoted string. The request came
    // by value, so the caller's own copy stays as it was.
    request["settings"] = Json::parse(helper_settings_text(settings));
    const fs::path program = settings.helper_program.empty() ? platform::executable_path() : settings.helper_program;
    // With the program path in front, the helper sees argc 4: path, flag, mode, request.
    // run_update_helper refuses any other count.
    auto helper = platform::start_helper(program, {std::string(UPDATE_HELPER_FLAG), mode, ascii_line(request)});
    std::string pending;
    for (;;) {
        // Takes out every whole line before reading again. After a read of {"progress":10} with
        // its line break and then {"do, the first is handled and {"do waits in pending for the
        // rest.
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.empty()) continue;
            Json answer = Json::parse(line, nullptr, /*allow_exceptions=*/false);
            if (answer.is_discarded() || !answer.is_object()) helper_failed("resposta ilegível");
            if (answer.contains("progress")) continue;
            if (answer.contains("error") && answer.at("error").is_string()) {
                const std::string message = answer.at("error").get<std::string>();
                // The flag restores the exception type, so callers can tell a refused update from
                // a failed transfer just as if the work had run in this process.
                if (answer.value("validation", false)) throw ValidationError(message);
                throw std::runtime_error(message);
            }
            return answer;
        }
        // Only an unfinished line is left here, so the cap bounds one line and not the whole
        // conversation.
        if (pending.size() > kMaxLine) helper_failed("resposta ilegível");
        // The limit covers each wait, not the whole run: with 30 s of silence allowed, a download
        // reporting every 10 s may go on for an hour.
        switch (helper->read_some(pending, silence)) {
            case platform::HelperProcess::Read::data: break;
            case platform::HelperProcess::Read::timed_out:
                helper->kill();
                helper_failed("sem resposta em " + std::to_string(silence.count()) + " ms");
            case platform::HelperProcess::Read::end: {
                // An empty text means exit code 0, which is still a failure here because no answer
                // came before the end.
                const std::string how = helper->wait();
                helper_failed("terminou sem resposta (" + (how.empty() ? std::string("código de saída 0") : how) + ")");
            }
        }
    }
}

// The grace comes on top of the request's own time-out so the helper can report that time-out
// itself before it is killed: 20 s plus 5 s of grace waits 25 s.
std::chrono::milliseconds silence_limit(std::chrono::milliseconds request_timeout, const UpdateSettings& settings) {
    return request_timeout + settings.helper_grace;
}

}  // namespace

// The keys must match helper_settings_from_text, which throws on a missing one. The transfer
// callback, helper program and grace are not sent; they serve the calling side.
std::string helper_settings_text(const UpdateSettings& settings) {
    Json out = Json::object();
    out["web_host"] = settings.web_host;
    out["server_address"] = settings.server_address;
    out["primary_connect_port"] = settings.primary_connect_port;
    out["legacy_connect_port"] = settings.legacy_connect_port;
    out["primary_ca_file"] = path_text(settings.primary_ca_file);
    out["legacy_ca_file"] = path_text(settings.legacy_ca_file);
    out["manifest_timeout_ms"] = settings.manifest_timeout.count();
    out["installer_timeout_ms"] = settings.installer_timeout.count();
    out["release_public_key"] = settings.release_public_key;
    // The helper's clock runs as the caller's does (a test may set it).
    const auto offset =
        std::chrono::duration_cast<std::chrono::milliseconds>(settings.now() - std::chrono::system_clock::now());
    // A clock function cannot be sent, so its distance from the system clock is: a caller running
    // 5 s ahead sends about 5000, and the helper adds that to its own system time.
    out["clock_offset_ms"] = offset.count();
    return ascii_line(out);
}

UpdateSettings helper_settings_from_text(std::string_view text) {
    const Json in = Json::parse(text);  // throws on anything but JSON
    UpdateSettings settings;
    settings.web_host = in.at("web_host").get<std::string>();
    settings.server_address = in.at("server_address").get<std::string>();
    settings.primary_connect_port = in.at("primary_connect_port").get<int>();
    settings.legacy_connect_port = in.at("legacy_connect_port").get<int>();
    settings.primary_ca_file = text_path(in.at("primary_ca_file").get<std::string>());
    settings.legacy_ca_file = text_path(in.at("legacy_ca_file").get<std::string>());
    settings.manifest_timeout = std::chrono::milliseconds(in.at("manifest_timeout_ms").get<std::int64_t>());
    settings.installer_timeout = std::chrono::milliseconds(in.at("installer_timeout_ms").get<std::int64_t>());
    settings.release_public_key = in.at("release_public_key").get<std::string>();
    const std::chrono::milliseconds offset(in.at("clock_offset_ms").get<std::int64_t>());
    settings.now = [offset] { return std::chrono::system_clock::now() + offset; };
    return settings;
}

// Looks at the flag alone; a wrong argument count still counts as a helper start and gets its
// error answer from run_update_helper.
bool is_update_helper(int argc, char** argv) { return argc >= 2 && std::string_view(argv[1]) == UPDATE_HELPER_FLAG; }

int run_update_helper(int argc, char** argv) {
    platform::end_with_parent();
    // The inner try turns failures into an error line. The outer one catches what is left, such as
    // a failure while building that line, and gives exit code 1. After a delivered error line the
    // exit code is still 0.
    try {
        try {
            if (argc != 4) throw std::runtime_error("argumentos inválidos");
            const std::string_view mode = argv[2];
            const Json request = Json::parse(std::string_view(argv[3]));
            UpdateSettings settings = helper_settings_from_text(request.at("settings").dump());
            settings.on_transfer = [](std::size_t bytes) { emit({{"progress", bytes}}); };
            if (mode == "manifest") {
                emit({{"manifest", fetch_manifest(settings)}});
            } else if (mode == "download") {
                // The body goes straight to the part file; the pipe carries just progress and the
                // final done line.
                download_installer_body(request.at("url").get<std::string>(),
                                        text_path(request.at("part").get<std::string>()), settings);
                emit({{"done", true}});
            } else {
                throw std::runtime_error("modo desconhecido");
            }
        } catch (const ValidationError& error) {
            emit({{"error", error.what()}, {"validation", true}});
        } catch (const std::exception& error) {
            emit({{"error", error.what()}, {"validation", false}});
        }
    } catch (...) {
        return 1;
    }
    return 0;
}

Json manifest_from_helper(const UpdateSettings& settings) {
    Json answer = run_helper(settings, "manifest", Json::object(), silence_limit(settings.manifest_timeout, settings));
    if (!answer.contains("manifest") || !answer.at("manifest").is_object()) helper_failed("resposta ilegível");
    return std::move(answer.at("manifest"));
}

void download_in_helper(std::string_view url, const fs::path& part, const UpdateSettings& settings) {
    Json request = Json::object();
    request["url"] = std::string(url);
    request["part"] = path_text(part);
    const Json answer = run_helper(settings, "download", request, silence_limit(settings.installer_timeout, settings));
    // A missing "done" reads as false, so an answer meant for the other mode is refused too.
    if (answer.value("done", false) != true) helper_failed("resposta ilegível");
}

}  // namespace wvl

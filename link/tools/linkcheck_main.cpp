// warvel-linkcheck: runs the client's real network thread without a window so
// an operator can check sign-in and a party from a shell. Every event record
// goes to standard output as one JSON line; log lines go to standard error.

#include <atomic>
#include <chrono>
#include <csignal>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/platform/system.h"
#include "core/platform/terminal.h"
#include "core/secret_input.h"
#include "core/validation_error.h"
#include "link/network_thread.h"
#include "link/tools/linkcheck_options.h"
#include "protocol/wire.h"

namespace {

std::atomic<bool> interrupted{false};

extern "C" void on_signal(int) { interrupted = true; }

void print_records(wvl::EventQueue& queue) {
    for (auto& record : queue.drain()) {
        wvl::Json line = wvl::Json::object();
        line["type"] = record.type();
        line["generation"] = record.generation ? wvl::Json(*record.generation) : wvl::Json(nullptr);
        const wvl::Json fields = record.fields();
        for (auto it = fields.begin(); it != fields.end(); ++it) line[it.key()] = it.value();
        std::cout << wvl::encode_message(line) << std::flush;
    }
}

int run(int argc, char** argv) {
    wvl::LinkcheckOptions options;
    wvl::LinkSettings settings;
    try {
        options = wvl::parse_linkcheck_options(wvl::platform::utf8_arguments(argc, argv));
        auto password = wvl::read_secret_line(std::cin, std::cerr, wvl::platform::stdin_is_terminal());
        if (!password || password->empty()) throw std::invalid_argument("no password on standard input");
        settings = wvl::linkcheck_settings(options, *password);
    } catch (const std::exception& e) {
        std::cerr << "warvel-linkcheck: " << e.what() << "\n" << wvl::LINKCHECK_USAGE;
        return 2;
    }

    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);

    auto queue = std::make_shared<wvl::EventQueue>();
    wvl::NetworkThread network(
        queue, [&settings] { return settings; }, wvl::LinkTimings{},
        [](std::string_view line) { std::cerr << "log: " << line << std::endl; });
    network.start();

    auto deadline = options.seconds ? std::chrono::steady_clock::now() +
                                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                              std::chrono::duration<double>(*options.seconds))
                                    : std::chrono::steady_clock::time_point::max();
    while (!interrupted && std::chrono::steady_clock::now() < deadline) {
        if (network.wait_for(std::chrono::milliseconds(100))) break;
        print_records(*queue);
    }
    // Ends the session with one leave; a handshake in progress finishes first.
    network.stop();
    while (!network.wait_for(std::chrono::milliseconds(100))) print_records(*queue);
    print_records(*queue);
    return 0;
}

}  // namespace

// A failure the link reports is printed as an event; anything else that
// escapes (a record that cannot be written) ends the check with a message.
int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "warvel-linkcheck: " << e.what() << "\n";
        return 1;
    }
}

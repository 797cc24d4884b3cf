// warvel-server: the party server. Settings come from the command line and
// from WVL_AUTH_MODE, WVL_TLS_CERT, WVL_TLS_KEY (and WVL_ROOM_SECRET in legacy
// mode); see server_options.h. With --demo it makes its own certificate and
// demo account under the client's data folder and prints, on standard output,
// "ca: PATH", "login: NAME" and "password: SECRET" once it listens.

#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>

#include <cstdio>
#include <exception>
#include <functional>
#include <thread>

#include "core/platform/system.h"
#include "core/validation_error.h"
#include "server/account_store.h"
#include "server/party/party_server.h"
#include "server/server_settings.h"
#include "server/server_tls.h"
#include "server/tools/demo_setup.h"
#include "server/tools/file_limit.h"
#include "server/tools/reload_signal.h"
#include "server/tools/server_options.h"
#include "server/tools/service_notify.h"

using namespace wvl;
using namespace wvl::party;

namespace {

// Milliseconds as seconds, with no more digits than they need: 30000 "30", 1500 "1.5".
std::string seconds_text(Millis ms) {
    std::string text = std::to_string(ms / 1000);
    if (const Millis rest = ms % 1000; rest != 0) {
        std::string digits = std::to_string(1000 + rest).substr(1);
        while (digits.back() == '0') digits.pop_back();
        text += "." + digits;
    }
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    ServerLog log;
    ServerCommand command;
    try {
        command = parse_server_command(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const UsageError& e) {
        std::fprintf(stderr, "%s\n%s\n", e.what(), SERVER_USAGE);
        return 2;
    }
    // Signals on a loop of their own (the server's loop is not ours to
    // share), caught from here on: one that comes before the server runs,
    // as a SIGHUP right after start may, waits for it instead of ending the
    // process.
    try {
        asio::io_context signals_io;
        asio::signal_set signals(signals_io, SIGINT, SIGTERM);
        add_reload_signal(signals);
        log.line(0, raise_file_limit());
        const std::string mode = platform::env_string("WVL_AUTH_MODE").value_or("");
        if (command.local) {
            log.line(0, "local mode: public checks skipped, listening on " + listen_address(command) + " only");
        } else {
            // The update channel is part of what a public server is checked for.
            if (command.update_dir.empty() || command.update_base.empty())
                throw ValidationError("O servidor público requer --update-dir e --update-base.");
            validate_server(command.port, SERVER_UPDATE_PORT, command.update_dir, command.update_base);
        }
        ServerOptions options;
        options.mode = mode.empty() ? "accounts" : mode;
        options.address = asio::ip::make_address(listen_address(command));
        options.port = command.port;
        options.room_secret = platform::env_string("WVL_ROOM_SECRET").value_or("");
        options.alive = notify_alive;
        options.alive_every = alive_interval();
        options.max_connections = connection_cap(open_file_limit());
        options.waiting_per_address = command.waiting_per_address;
        options.trusted_proxies = command.trusted_proxies;
        options.threads =
            command.threads > 0 ? command.threads : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
        options.party.restart_quiet_ms = Millis(command.restart_quiet_seconds) * 1000;
        if (!command.metrics_address.empty())
            options.metrics = asio::ip::tcp::endpoint(asio::ip::make_address(command.metrics_address),
                                                      static_cast<unsigned short>(command.metrics_port));
        std::optional<DemoSetup> demo;
        if (command.demo) {
            if (options.mode != "accounts")
                throw ValidationError("--demo usa o modo de contas (WVL_AUTH_MODE=accounts).");
            demo = prepare_demo(demo_dir());
            command.db = demo->db;
            options.demo_crew = true;
            log.line(0, "demo mode: certificate, account and simulated members from " + demo->dir.string());
        }
        auto tls = demo ? std::optional<asio::ssl::context>(server_tls_files(demo->cert.string(), demo->key.string()))
                        : server_tls(options.mode);
        std::shared_ptr<accounts::AccountStore> store;
        if (options.mode == "accounts") store = std::make_shared<accounts::AccountStore>(command.db);
        // Parties outlive a restart in the same file, in either mode.
        options.party_db = command.db;
        options.bus = command.bus;
        options.node = command.node;
        PartyServer server(options, std::move(tls), store, log);
        server.listen();
        log.line(0, std::to_string(options.threads) + " network threads");
        log.line(0, "members back within " + seconds_text(options.party.restart_quiet_ms) +
                        " s of this start are not announced");
        notify_ready();
        if (demo) {
            // For scripts and people: what the client needs to sign in.
            std::printf("ca: %s\nlogin: %s\npassword: %s\n", demo->ca.string().c_str(), demo->login.c_str(),
                        demo->password.c_str());
            std::fflush(stdout);
        }

        std::function<void(const std::error_code&, int)> on_signal = [&](const std::error_code& error, int number) {
            if (error) return;
            if (is_reload_signal(number)) {
                // A renewed certificate: a pair that does not load leaves the
                // one in use in place.
                try {
                    if (demo) server.reload_tls(server_tls_files(demo->cert.string(), demo->key.string()));
                    else if (auto fresh = server_tls(options.mode)) server.reload_tls(std::move(*fresh));
                    else log.line(0, "reload asked for: plain TCP has no certificate");
                } catch (const std::exception& e) {
                    log.line(0, std::string("TLS reload failed, keeping the certificate in use: ") + e.what());
                }
                signals.async_wait(on_signal);
                return;
            }
            log.line(0, "signal " + std::to_string(number) + ": stopping");
            notify_stopping();
            server.shutdown();
        };
        signals.async_wait(on_signal);
        std::thread signal_thread([&] { signals_io.run(); });
        server.run();
        signals_io.stop();
        signal_thread.join();
        log.line(0, "stopped");
        return 0;
    } catch (const ValidationError& e) {
        log.line(0, std::string("refusing to start: ") + e.what());
        return 1;
    } catch (const std::exception& e) {
        log.line(0, std::string("cannot start: ") + e.what());
        return 1;
    }
}

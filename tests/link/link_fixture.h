/*
 * Runs a NetworkThread inside the test process against a PartyServerDouble and gathers what it
 * emits in two places: queue events read through _events, and log lines kept under a mutex. A test
 * adjusts _config and _timings first and then calls start, which gives the thread callbacks into
 * the fixture. Once the thread runs, settings are changed through change_config, because the
 * settings callback reads _config under the same mutex. TearDown ends the thread and removes the
 * trust anchor variable that SetUp put into the environment.
 */
#pragma once

// A network thread with short time limits against the party-server double.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/platform/system.h"
#include "link/network_thread.h"
#include "tests/support/event_log.h"
#include "tests/support/party_server_double.h"
#include "tests/support/quick_timings.h"
#include "tests/support/test_pki.h"

namespace wvl::test {

class LinkFixture : public ::testing::Test {
protected:
    void SetUp() override {
        wvl::platform::set_env("WVL_TLS_CA", test::TestPki::shared().ca);
        _config.player_name = "Ana";
        _config.auth_mode = "accounts";
        _config.login = "ana@example.com";
        _config.password = "segredo";
        _config.server_host = "127.0.0.1";
        _config.server_port = PARTY_SERVER_PORT;
        _config.generation = 7;
        _timings = quick_link_timings();
    }

    void TearDown() override {
        if (_thread) {
            _thread->stop();
            EXPECT_TRUE(_thread->wait_for(std::chrono::seconds(15)));
            // The mutexes and _log_lines are declared after _thread and so destroyed before it;
            // resetting here keeps the callbacks from outliving what they lock.
            _thread.reset();
        }
        wvl::platform::unset_env("WVL_TLS_CA");
    }

    // Starts the network thread against `server`'s port.
    void start(const PartyServerDouble& server) {
        _thread = std::make_unique<NetworkThread>(
            _queue,
            [this] {
                std::lock_guard lock(_config_mutex);
                LinkSettings settings = _config;
                if (_resource_root) settings.trust_root = _resource_root;
                return settings;
            },
            _timings,
            [this](std::string_view line) {
                std::lock_guard lock(_log_mutex);
                _log_lines.emplace_back(line);
            });
        // The port has to be in place before the first attempt, which begins as soon as the thread
        // starts.
        _thread->use_port(server.port());
        _thread->start();
    }

    // Starts against `server` answering `auth` with `answer`; once signed in,
    // sends the raw `in_session` bytes.
    void start_scripted(PartyServerDouble& server, const PartyServerDouble::AuthScript& answer,
                        const std::optional<std::string>& in_session) {
        // Set before the thread starts, since its auth may arrive at once.
        server.on_auth(answer);
        start(server);
        // Without in_session the case ends at the answer to auth, so "Conectado" need not ever
        // come.
        if (!in_session) return;
        ASSERT_TRUE(_events.wait_for("connection", 1, "Conectado"));
        server.send_raw(*in_session);
    }

    template <class Change>
    void change_config(Change&& change) {
        std::lock_guard lock(_config_mutex);
        change(_config);
    }

    std::vector<std::string> log_lines() {
        std::lock_guard lock(_log_mutex);
        return _log_lines;
    }

    // The network thread writes its log in its own time, so this polls until the wait gives up
    // instead of looking once.
    bool logged(const std::string& line) {
        return _events.wait_until([&](const auto&) {
            for (const auto& l : log_lines())
                if (l == line) return true;
            return false;
        });
    }

    // Stops the thread and checks that it ends.
    void stop_and_wait() {
        _thread->stop();
        ASSERT_TRUE(_thread->wait_for(std::chrono::seconds(15)));
        EXPECT_FALSE(_thread->is_running());
    }

    std::vector<std::string> connection_texts() {
        std::vector<std::string> texts;
        for (const auto& record : _events.all())
            if (record.type() == "connection") texts.push_back(record.fields().value("text", ""));
        return texts;
    }

    std::shared_ptr<EventQueue> _queue = std::make_shared<EventQueue>();
    // Built from *_queue, so it must stay declared after it.
    EventLog _events{*_queue};
    LinkSettings _config;
    LinkTimings _timings;
    std::optional<std::filesystem::path> _resource_root;  // where the shipped certificate is looked for
    std::unique_ptr<NetworkThread> _thread;

private:
    std::mutex _config_mutex;
    std::mutex _log_mutex;
    std::vector<std::string> _log_lines;
};

}  // namespace wvl::test

#pragma once

// A network thread with short time limits against the party-server double.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "link/network_thread.h"
#include "tests/link/event_log.h"
#include "tests/link/party_server_double.h"
#include "tests/support/test_pki.h"

namespace wvl::testing {

class LinkFixture : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("WVL_TLS_CA", test::TestPki::shared().ca.c_str(), 1);
        config_.player_name = "Ana";
        config_.auth_mode = "accounts";
        config_.account_email = "ana@example.com";
        config_.account_password = "segredo";
        config_.server_host = "127.0.0.1";
        config_.server_port = PARTY_SERVER_PORT;
        config_.generation = 7;
        // Short limits keep the tests fast; generous enough for a busy machine.
        timings_.connect_limit = std::chrono::milliseconds(4000);
        timings_.answer_limit = std::chrono::milliseconds(4000);
        timings_.retry_delay = std::chrono::milliseconds(100);
        timings_.credentials_wait = std::chrono::milliseconds(100);
        timings_.roster_interval = std::chrono::milliseconds(100);
        timings_.supervision = std::chrono::milliseconds(20);
        timings_.close_limit = std::chrono::milliseconds(500);
        timings_.heartbeat_interval = std::chrono::milliseconds(50);
    }

    void TearDown() override {
        if (thread_) {
            thread_->stop();
            EXPECT_TRUE(thread_->wait_for(std::chrono::seconds(15)));
            thread_.reset();
        }
        unsetenv("WVL_TLS_CA");
    }

    // Starts the network thread against `server`'s port.
    void start(const PartyServerDouble& server) {
        thread_ = std::make_unique<NetworkThread>(
            queue_,
            [this] {
                std::lock_guard lock(config_mutex_);
                return config_;
            },
            timings_,
            [this](std::string_view line) {
                std::lock_guard lock(log_mutex_);
                log_lines_.emplace_back(line);
            });
        if (resource_root_) thread_->use_resource_root(*resource_root_);
        thread_->use_port(server.port());
        thread_->start();
    }

    // Starts against `server` answering `auth` with `answer`; once signed in,
    // sends the raw `in_session` bytes.
    void start_scripted(PartyServerDouble& server, const PartyServerDouble::AuthScript& answer,
                        const std::optional<std::string>& in_session) {
        server.on_auth(answer);
        start(server);
        if (!in_session) return;
        ASSERT_TRUE(events_.wait_for("connection", 1, "Conectado"));
        server.send_raw(*in_session);
    }

    template <class Change>
    void change_config(Change&& change) {
        std::lock_guard lock(config_mutex_);
        change(config_);
    }

    std::vector<std::string> log_lines() {
        std::lock_guard lock(log_mutex_);
        return log_lines_;
    }

    bool logged(const std::string& line) {
        return events_.wait_until([&](const auto&) {
            for (const auto& l : log_lines())
                if (l == line) return true;
            return false;
        });
    }

    // Stops the thread and checks that it ends.
    void stop_and_wait() {
        thread_->stop();
        ASSERT_TRUE(thread_->wait_for(std::chrono::seconds(15)));
        EXPECT_FALSE(thread_->is_running());
    }

    std::vector<std::string> connection_texts() {
        std::vector<std::string> texts;
        for (const auto& record : events_.all())
            if (record.type() == "connection") texts.push_back(record.fields().value("text", ""));
        return texts;
    }

    std::shared_ptr<EventQueue> queue_ = std::make_shared<EventQueue>();
    EventLog events_{*queue_};
    ClientConfig config_;
    LinkTimings timings_;
    std::optional<std::filesystem::path> resource_root_;  // where the shipped certificate is looked for
    std::unique_ptr<NetworkThread> thread_;

private:
    std::mutex config_mutex_;
    std::mutex log_mutex_;
    std::vector<std::string> log_lines_;
};

}  // namespace wvl::testing

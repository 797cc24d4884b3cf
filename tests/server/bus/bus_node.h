#pragma once

// A node's bus on its own io thread, with what the bus told it.

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/bus/bus.h"

namespace wvl::test {

// Pauses short enough for a test of a restart to take a second.
inline bus::BusOptions quick_bus_options(std::string node) {
    bus::BusOptions options;
    options.node = std::move(node);
    options.first_pause = std::chrono::milliseconds(20);
    options.most_pause = std::chrono::milliseconds(200);
    return options;
}

class BusNode {
public:
    BusNode(bus::BusAddress address, bus::BusOptions options) {
        options.note = [this](std::string_view line) {
            std::lock_guard lock(_mutex);
            _notes.emplace_back(line);
        };
        options.reconnected = [this] { ++reconnected; };
        options.lost = [this] { ++lost; };
        bus = std::make_unique<bus::Bus>(io.get_executor(), std::move(address), std::move(options));
        _thread = std::thread([this] { io.run(); });
    }
    BusNode(bus::BusAddress address, std::string node)
        : BusNode(std::move(address), quick_bus_options(std::move(node))) {}
    ~BusNode() {
        // The bus ends its work once stopped, and the loop with it.
        bus.reset();
        _guard.reset();
        _thread.join();
    }

    bool connected() const { return bus->figures().connected; }
    std::vector<std::string> notes() const {
        std::lock_guard lock(_mutex);
        return _notes;
    }
    bool noted(const std::string& part) const {
        for (const std::string& line : notes())
            if (line.find(part) != std::string::npos) return true;
        return false;
    }

    asio::io_context io;
    std::unique_ptr<bus::Bus> bus;
    std::atomic<int> reconnected{0};
    std::atomic<int> lost{0};

private:
    asio::executor_work_guard<asio::io_context::executor_type> _guard{io.get_executor()};
    mutable std::mutex _mutex;
    std::vector<std::string> _notes;
    std::thread _thread;
};

}  // namespace wvl::test

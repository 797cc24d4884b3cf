/*
 * Gathers event records over time, so a test can ask about the whole history instead of the latest
 * batch. Each wait goes through all(), which moves what the queue hands over into _seen, and then
 * tests the predicate on everything gathered. _seen has no lock, so one thread should make all the
 * calls, and the queue must outlive the log.
 */
#pragma once

// Collects what the network thread puts on its queue and waits for it.

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/events/event_queue.h"

namespace wvl::test {

class EventLog {
public:
    explicit EventLog(EventQueue& queue) : _queue(queue) {}

    std::vector<EventRecord> all() {
        for (auto& record : _queue.drain()) _seen.push_back(std::move(record));
        return _seen;
    }

    bool wait_until(const std::function<bool(const std::vector<EventRecord>&)>& done,
                    std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            // The check comes before the deadline test, so the predicate runs at least once even
            // with a limit of zero.
            if (done(all())) return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    // Waits until `count` records of the type (and text, when given) are in.
    bool wait_for(const std::string& type, std::size_t count = 1, const std::string& text = {}) {
        return wait_until([&](const auto& records) { return matching(records, type, text) >= count; });
    }

    // Empty `text` means no filter, so it cannot pick out records whose text is empty.
    static std::size_t matching(const std::vector<EventRecord>& records, const std::string& type,
                                const std::string& text = {}) {
        std::size_t count = 0;
        for (const auto& record : records)
            if (record.type() == type && (text.empty() || record.fields().value("text", "") == text)) ++count;
        return count;
    }

    static std::vector<std::string> types(const std::vector<EventRecord>& records) {
        std::vector<std::string> out;
        for (const auto& record : records) out.emplace_back(record.type());
        return out;
    }

private:
    EventQueue& _queue;
    std::vector<EventRecord> _seen;
};

}  // namespace wvl::test

#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/json_writer.h"

namespace wvl {

// One result of a worker thread for the GUI. Network-thread records carry the
// generation of the configuration copy they came from; update and installer
// records carry none and are never dropped.
struct EventRecord {
    std::string type;
    std::optional<std::int64_t> generation;
    Json fields = Json::object();
};

// Unbounded FIFO: many producers that never block for long, one consumer.
class EventQueue {
public:
    void put(EventRecord record) {
        std::lock_guard lock(mutex_);
        records_.push_back(std::move(record));
    }

    std::optional<EventRecord> try_get() {
        std::lock_guard lock(mutex_);
        if (records_.empty()) return std::nullopt;
        EventRecord record = std::move(records_.front());
        records_.pop_front();
        return record;
    }

    // Everything queued so far, oldest first.
    std::vector<EventRecord> drain() {
        std::deque<EventRecord> taken;
        {
            std::lock_guard lock(mutex_);
            taken.swap(records_);
        }
        return {std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end())};
    }

    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return records_.size();
    }

private:
    mutable std::mutex mutex_;
    std::deque<EventRecord> records_;
};

}  // namespace wvl

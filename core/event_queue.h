#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/events.h"

namespace wvl {

// Unbounded FIFO: many producers that never block for long, one consumer.
// Workers hold it through a shared pointer, so none outlives what it writes to.
class EventQueue {
public:
    void put(EventRecord record) {
        std::lock_guard lock(_mutex);
        _records.push_back(std::move(record));
    }

    std::optional<EventRecord> try_get() {
        std::lock_guard lock(_mutex);
        if (_records.empty()) return std::nullopt;
        EventRecord record = std::move(_records.front());
        _records.pop_front();
        return record;
    }

    // Everything queued so far, oldest first.
    std::vector<EventRecord> drain() {
        std::deque<EventRecord> taken;
        {
            std::lock_guard lock(_mutex);
            taken.swap(_records);
        }
        return {std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end())};
    }

    std::size_t size() const {
        std::lock_guard lock(_mutex);
        return _records.size();
    }

private:
    mutable std::mutex _mutex;
    std::deque<EventRecord> _records;
};

}  // namespace wvl

#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/events/events.h"

namespace wvl {

// Unbounded FIFO: many producers that never block for long, one consumer.
// Workers hold it through a shared pointer, so none outlives what it writes to.
class EventQueue {
public:
    void put(EventRecord record) {
        std::lock_guard lock(_mutex);
        const bool was_empty = _records.empty();
        _records.push_back(std::move(record));
        if (was_empty && _wake) _wake();
    }

    // Called by put() each time the queue stops being empty, so the consumer
    // can sleep while there is nothing to do. It runs under the queue's lock:
    // it must be short and must not touch the queue. Once replaced (or
    // cleared) it is never called again.
    void set_wake(std::function<void()> wake) {
        std::lock_guard lock(_mutex);
        _wake = std::move(wake);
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
    std::function<void()> _wake;
};

}  // namespace wvl

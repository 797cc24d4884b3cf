#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "core/events/event_queue.h"
#include "updates/update_settings.h"

namespace wvl {

// The GUI thread's side of update checks: at most one check at a time.
// Automatic checks release the guard after 10 s by a single-shot timer;
// manual ones when the GUI has handled their answer. GUI thread only.
class UpdateChecker {
public:
    // Calls the function once after the delay, on the GUI thread (a Qt
    // single-shot timer in the client).
    using SingleShot = std::function<void(std::chrono::milliseconds, std::function<void()>)>;
    // Starts one check on its own thread.
    using StartCheck = std::function<void(bool manual)>;

    static constexpr std::chrono::milliseconds AUTOMATIC_RELEASE{10'000};

    // The client's form: each check is an UpdateThread putting its answer on
    // the queue.
    UpdateChecker(std::shared_ptr<EventQueue> queue, UpdateSettings settings, SingleShot single_shot);
    UpdateChecker(SingleShot single_shot, StartCheck start_check);

    // Returns false when a check is already running (the request is dropped
    // without a word).
    bool check_updates(bool manual);

    bool update_check_running() const { return _state->running; }

    // The GUI has handled update_current or update_error, or prompt_update
    // has taken an offer.
    void clear_update_check_running() { _state->running = false; }

private:
    struct State {
        bool running = false;
        std::uint64_t check = 0;  // number of the latest started check
    };
    std::shared_ptr<State> _state = std::make_shared<State>();
    SingleShot _single_shot;
    StartCheck _start_check;
};

}  // namespace wvl

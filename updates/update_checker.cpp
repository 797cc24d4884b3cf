#include "updates/update_checker.h"

#include "updates/secure_updates.h"

namespace wvl {

UpdateChecker::UpdateChecker(std::shared_ptr<EventQueue> queue, UpdateSettings settings, SingleShot single_shot)
    : UpdateChecker(std::move(single_shot), [queue = std::move(queue), settings = std::move(settings)](bool manual) {
          UpdateThread::start(queue, manual, settings);
      }) {}

UpdateChecker::UpdateChecker(SingleShot single_shot, StartCheck start_check)
    : _single_shot(std::move(single_shot)), _start_check(std::move(start_check)) {}

bool UpdateChecker::check_updates(bool manual) {
    if (_state->running) return false;
    _state->running = true;
    const std::uint64_t check = ++_state->check;
    _start_check(manual);
    if (!manual) {
        // Only this check's release: a later check that started after its
        // answer was handled keeps its own guard.
        _single_shot(AUTOMATIC_RELEASE, [weak = std::weak_ptr<State>(_state), check] {
            if (auto state = weak.lock(); state && state->check == check) state->running = false;
        });
    }
    return true;
}

}  // namespace wvl

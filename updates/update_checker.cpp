#include "updates/update_checker.h"

#include "updates/secure_updates.h"

namespace wvl {

UpdateChecker::UpdateChecker(std::shared_ptr<EventQueue> queue, UpdateSettings settings, SingleShot single_shot)
    : UpdateChecker(std::move(single_shot), [queue = std::move(queue), settings = std::move(settings)](bool manual) {
          UpdateThread::start(queue, manual, settings);
      }) {}

UpdateChecker::UpdateChecker(SingleShot single_shot, StartCheck start_check)
    : single_shot_(std::move(single_shot)), start_check_(std::move(start_check)) {}

bool UpdateChecker::check_updates(bool manual) {
    if (state_->running) return false;
    state_->running = true;
    const std::uint64_t check = ++state_->check;
    start_check_(manual);
    if (!manual) {
        // Only this check's release: a later check that started after its
        // answer was handled keeps its own guard.
        single_shot_(AUTOMATIC_RELEASE, [weak = std::weak_ptr<State>(state_), check] {
            if (auto state = weak.lock(); state && state->check == check) state->running = false;
        });
    }
    return true;
}

}  // namespace wvl

#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/events/event_queue.h"
#include "updates/update_settings.h"

namespace wvl {

// What prompt_update needs besides its question box, so the window only
// shows the box: the title, the question for an update_available record and
// the start of the installer thread on Yes.
inline constexpr std::string_view UPDATE_QUESTION_TITLE = "Atualização disponível";

// "Uma nova versão está disponível: {version}\nVersão instalada: {VERSION}",
// the notes when there are any, then "\n\nDeseja atualizar agora?".
std::string update_question(const events::UpdateAvailable& offer);

// The user said Yes: one installer thread for this offer.
void accept_update(std::shared_ptr<EventQueue> queue, const events::UpdateAvailable& offer, UpdateSettings settings);

}  // namespace wvl

/*
 * Words the update question and, once it is accepted, passes the offer's address, hash and version
 * on to the installer thread.
 */
#include "updates/update_prompt.h"

#include "core/settings.h"
#include "updates/installer_download.h"

namespace wvl {

std::string update_question(const events::UpdateAvailable& offer) {
    std::string text =
        "Uma nova versão está disponível: " + offer.version + "\nVersão instalada: " + std::string(VERSION);
    // Without notes the heading goes too, leaving one blank line before the question.
    if (!offer.notes.empty()) text += "\n\nNovidades:\n" + offer.notes;
    return text + "\n\nDeseja atualizar agora?";
}

void accept_update(std::shared_ptr<EventQueue> queue, const events::UpdateAvailable& offer, UpdateSettings settings) {
    start_installer_thread(std::move(queue), offer.installer_url, offer.sha256, offer.version, std::move(settings));
}

}  // namespace wvl

#include "updates/update_prompt.h"

#include "app/settings.h"
#include "updates/installer_download.h"

namespace wvl {

namespace {

std::string field(const EventRecord& record, const char* key) {
    const auto found = record.fields.find(key);
    return found != record.fields.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace

std::string update_question(const EventRecord& offer) {
    std::string text = "Uma nova versão está disponível: " + field(offer, "version") + "\nVersão instalada: " +
                       std::string(VERSION);
    if (const std::string notes = field(offer, "notes"); !notes.empty()) text += "\n\nNovidades:\n" + notes;
    return text + "\n\nDeseja atualizar agora?";
}

void accept_update(EventQueue& queue, const EventRecord& offer, UpdateSettings settings) {
    start_installer_thread(queue, field(offer, "installer_url"), field(offer, "sha256"), field(offer, "version"),
                           std::move(settings));
}

}  // namespace wvl

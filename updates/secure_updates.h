#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/events/event_queue.h"
#include "core/json_writer.h"
#include "updates/update_settings.h"

namespace wvl {

// The manifest of the first channel (primary, then legacy) that serves a
// valid one: at most 65,536 bytes, a JSON object with a valid "version",
// "installer_url" and "sha256". When the settings name a release key, the
// channel's "update.json.sig" must also sign the manifest's exact bytes and its
// "expires" must lie ahead. When both fail, a ValidationError lists both
// channels' failures, primary first. The requests are made by the update
// helper process; the manifest it returns is checked again here.
Json get_manifest(const UpdateSettings& settings);

// get_manifest's work in the calling process: what the update helper runs.
Json fetch_manifest(const UpdateSettings& settings);

// A manifest's bytes, once fetched (and, for a signed release, their
// signature checked): a JSON object with a valid version and an installer on
// one of the two channels. Throws ValidationError otherwise.
Json parse_manifest(std::string_view body, const UpdateSettings& settings);

// One manifest check; its answer goes on the queue as update_available,
// update_current (manual only) or update_error (manual only). Records carry no
// generation.
class UpdateThread {
public:
    UpdateThread(std::shared_ptr<EventQueue> queue, bool manual, UpdateSettings settings);

    // The check on the calling thread. Never throws.
    void run() noexcept;

    // The check on a new detached thread that never holds the program open;
    // the thread shares the queue, so it never writes to a destroyed one.
    static void start(std::shared_ptr<EventQueue> queue, bool manual, UpdateSettings settings);

private:
    std::shared_ptr<EventQueue> _queue;
    bool _manual;
    UpdateSettings _settings;
};

}  // namespace wvl

#pragma once

#include <string>

#include "app/json_writer.h"
#include "link/event_queue.h"
#include "updates/update_settings.h"

namespace wvl {

// The manifest of the first channel (primary, then legacy) that serves a
// valid one: at most 65,536 bytes, a JSON object with a valid "version",
// "installer_url" and "sha256". When the settings name a release key, the
// channel's "update.json.sig" must also sign the manifest's exact bytes and its
// "expires" must lie ahead. When both fail, a ValidationError lists both
// channels' failures, primary first.
Json get_manifest(const UpdateSettings& settings);

// One manifest check; its answer goes on the queue as update_available,
// update_current (manual only) or update_error (manual only). Records carry no
// generation.
class UpdateThread {
public:
    UpdateThread(EventQueue& queue, bool manual, UpdateSettings settings);

    // The check on the calling thread. Never throws.
    void run() noexcept;

    // The check on a new detached thread that never holds the program open.
    // The queue must stay alive until the process ends, as the main window's
    // does.
    static void start(EventQueue& queue, bool manual, UpdateSettings settings);

private:
    EventQueue& queue_;
    bool manual_;
    UpdateSettings settings_;
};

}  // namespace wvl

#pragma once

// Groups a party member's losses of signal into episodes, so a link that
// drops and returns every few seconds speaks once instead of at every drop.
// A loss that comes while the member is still lost, or within 60 s of its
// previous loss or return, belongs to the running episode; only an
// episode's first loss is spoken, the later ones are shown with a count.

#include <map>
#include <optional>
#include <string>

namespace wvl {

class AlertEpisodes {
public:
    static constexpr double EPISODE_GAP_SECONDS = 60.0;

    struct Loss {
        int count = 1;            // losses in the episode, this one included
        double span_seconds = 0;  // from the episode's first loss to this one
        bool first() const { return count == 1; }
    };

    // A member lost signal at `now_seconds` (wall clock).
    Loss lost(const std::string& name, double now_seconds);
    // The member is back; the episode runs on for another 60 s.
    void returned(const std::string& name, double now_seconds);
    // "Caiu 3 vezes em 2 min" while the member's episode runs and holds more
    // than one loss; nothing otherwise.
    std::optional<std::string> summary(const std::string& name, double now_seconds) const;
    void clear() { _episodes.clear(); }
    std::size_t size() const { return _episodes.size(); }

private:
    struct Episode {
        double started = 0;  // first loss
        double last_loss = 0;
        double last_change = 0;  // last loss or return
        int losses = 0;
        bool lost = false;
    };
    static bool running(const Episode& e, double now_seconds);

    std::map<std::string, Episode> _episodes;
};

// "Caiu {count} vezes em {minutes} min": the span in whole minutes, rounded
// up and at least 1, so the sentence stays true.
std::string losses_text(int count, double span_seconds);

}  // namespace wvl

#pragma once

#include <atomic>
#include <optional>
#include <string>

#include "app/session/platform/alert_output.h"

namespace wvl::test {

// Counts the tones an alert would have played; plays nothing.
class CountingOutput : public platform::AlertOutput {
public:
    bool play_tone(const platform::Tone&) override {
        ++tones;
        return true;
    }
    std::optional<std::string> start_speech(const std::string&) override { return std::nullopt; }
    std::atomic<int> tones{0};
};

}  // namespace wvl::test

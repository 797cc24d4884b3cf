#pragma once

#include <stdexcept>
#include <string>

namespace wvl {

// An error whose message is the Portuguese text that the user sees; callers
// show it unchanged.
class ValidationError : public std::runtime_error {
public:
    explicit ValidationError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace wvl

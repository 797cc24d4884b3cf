#pragma once

#include <compare>
#include <string>
#include <string_view>
#include <vector>

namespace wvl {

// One group of a version: a non-negative whole number of any length, kept as
// its digits without leading zeros so that no group can overflow.
class VersionGroup {
public:
    explicit VersionGroup(std::string_view digits = {});
    const std::string& digits() const { return _digits; }
    std::strong_ordering operator<=>(const VersionGroup& other) const;
    bool operator==(const VersionGroup& other) const = default;

private:
    std::string _digits;  // "0" for zero
};

// Groups compared from the left; a prefix of a longer version is smaller.
using Version = std::vector<VersionGroup>;

// Lenient reading used only to decide whether a manifest offers something
// newer: never fails; a piece without digits counts 0.
Version version_tuple(std::string_view text);

// Strict reading: one to four groups of decimal digits, padded with zeros to
// four. Throws ValidationError "Versão do instalador inválida." otherwise.
Version normalized_version(std::string_view text);

std::string version_text(const Version& version);

// Surrounding blanks removed.
std::string_view trim_blanks(std::string_view text);

}  // namespace wvl

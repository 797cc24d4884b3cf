#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace wvl {

using Json = nlohmann::ordered_json;

// The exact byte forms the client writes: config.json and result.json (indented)
// and wire lines (one line, ", " and ": " separators).
struct JsonFormat {
    int indent = -1;                  // spaces per level; negative writes one line
    bool ascii_only = false;          // escape every non-ASCII character as \uXXXX
    std::string_view newline = "\n";  // line break of the indented form
    // Optional override of a number's text, given the member name it belongs to
    // (empty inside arrays); return nullopt to keep the default text.
    std::function<std::optional<std::string>(std::string_view key, const Json& number)> number_text;
};

std::string write_json(const Json& value, const JsonFormat& format);

// Appends `text` as a JSON string, quoted and escaped exactly as write_json
// writes strings; for lines written without a document.
void append_json_string(std::string& out, std::string_view text, bool ascii_only = false);

}  // namespace wvl

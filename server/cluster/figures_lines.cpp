/*
 * Writes member figures as text lines and reads them back, taking words off the front of a line
 * one by one. Writer and reader rely on the same field order, so a change in one needs the same
 * change in the other. The reader is strict: a missing or extra word, an unfinished line or a
 * malformed number ends it.
 */
#include "server/cluster/figures_lines.h"

#include <charconv>
#include <cmath>

#include "server/party/fast_lines.h"

namespace wvl::cluster {

namespace {

bool plain(std::string_view word) { return !word.empty() && word.find_first_of(" \n") == std::string_view::npos; }

// The next space-separated word of `line`, taken off its front.
std::string_view next_word(std::string_view& line) {
    const auto space = line.find(' ');
    const std::string_view word = line.substr(0, space);
    // The last word leaves the line empty, which the reader later uses to tell that nothing
    // follows.
    line = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    return word;
}

bool read_number(std::string_view& line, std::int64_t& value) {
    const std::string_view word = next_word(line);
    const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
    // 12x parses as 12 but stops short of the word's end, so it fails, as do an empty word and one
    // too large for 64 bits.
    return error == std::errc() && end == word.data() + word.size();
}

}  // namespace

bool is_figures_payload(std::string_view payload) { return payload.starts_with(FIGURES_HEAD); }

bool append_figures_line(std::string& out, const FiguresEntry& e) {
    if (!plain(e.party_id) || !plain(e.key)) return false;
    out += e.party_id;
    out += ' ';
    out += e.key;
    // Loss travels as whole tenths: 2.34 is written as 23, which the reader divides back to 2.3.
    for (std::int64_t n :
         {e.figures.rtt_ms, e.figures.avg_rtt_ms, e.figures.jitter_ms,
          static_cast<std::int64_t>(std::llround(e.figures.loss_pct * 10)), e.last_seen_ms, e.uptime_s, e.version}) {
        out += ' ';
        party::append_integer(out, n);
    }
    out += '\n';
    return true;
}

bool read_figures_lines(std::string_view payload, const std::function<void(const FiguresEntry&)>& each) {
    if (!is_figures_payload(payload)) return false;
    payload.remove_prefix(FIGURES_HEAD.size());
    while (!payload.empty()) {
        const auto end = payload.find('\n');
        if (end == std::string_view::npos) return false;
        std::string_view line = payload.substr(0, end);
        payload.remove_prefix(end + 1);
        FiguresEntry e;
        // These views point into `payload`, so `each` must copy what it keeps beyond the payload's
        // life.
        e.party_id = next_word(line);
        e.key = next_word(line);
        std::int64_t n[7];
        for (auto& value : n)
            if (!read_number(line, value)) return false;
        if (!line.empty() || e.party_id.empty() || e.key.empty()) return false;
        e.figures = party::figures_from(static_cast<double>(n[0]), static_cast<double>(n[1]), static_cast<double>(n[2]),
                                        static_cast<double>(n[3]) / 10.0);
        e.last_seen_ms = n[4];
        e.uptime_s = n[5];
        e.version = n[6];
        each(e);
    }
    return true;
}

}  // namespace wvl::cluster

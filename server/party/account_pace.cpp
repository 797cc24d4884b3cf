/*
 * Decides whether one more sign-in of an account fits its pace, and keeps the log short while
 * refusing. admit asks the rate first; only a refusal goes on to the line pace, which lets a log
 * line through or holds it for report_held. Both are given times from the same steady clock.
 */
#include "server/party/account_pace.h"

#include <chrono>

namespace wvl::party {

namespace {

Millis steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

AccountPace::AccountPace(const ServerOptions& options, ServerLog& log)
    : _rate(options.account_sign_ins_per_minute / 60.0, options.account_sign_in_burst),
      _lines(options.account_pace_log.count()),
      _log(log) {}

bool AccountPace::admit(const accounts::AccountRecord& account, const std::string& instance, std::uint64_t connection) {
    const Millis now = steady_ms();
    // With max_sessions 1 the instance is left out, so changing it brings no fresh burst;
    // otherwise account a7 with instance x paces under "a7 x".
    const std::string key = account.max_sessions != 1 ? account.id + " " + instance : account.id;
    if (_rate.admit(key, now)) return true;
    const std::string subject = "sign-ins of " + account.email + " (" + account.id + ") faster than the pace";
    if (auto held = _lines.admit(subject, now))
        _log.line(connection, subject + ": refused" +
                                  (*held ? " (and " + std::to_string(*held) + " more since the last line)" : ""));
    return false;
}

void AccountPace::report_held() {
    for (const auto& [subject, held] : _lines.overdue(steady_ms()))
        _log.line(0, subject + ": " + std::to_string(held) + " more refused");
}

}  // namespace wvl::party

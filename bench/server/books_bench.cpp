// The books on SQLite and on PostgreSQL side by side, on this machine: token
// sign-ins (a resume token's look-up: one indexed read, no derivation) with
// their latency, password sign-ins (a key derivation each, the books' part
// shown apart), and party creates (one transaction writing a party and its
// seat). PostgreSQL is a cluster of its own on a Unix socket, started by the
// program as the tests start theirs.
//   build/bin/warvel_books_bench [TOKENS] [PASSWORDS] [PARTIES]   (default 3000 20 2000)

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/text.h"
#include "server/account_store.h"
#include "server/party/party_database.h"
#include "server/password.h"
#include "server/resume_tokens.h"
#include "tests/support/postgres_server.h"
#include "tests/support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using wvl::accounts::AccountStore;
using wvl::accounts::ResumeTokens;

// Used to create the account, to sign in and in the bare derivation, so the time subtracted later
// belongs to the same password.
const std::string PASSWORD = "senha-de-medicao-1";
const std::string INSTANCE = "0123456789abcdef0123456789abcdef";

// Takes its own copy, so sorting leaves the caller's samples as they were. The index is q times
// the count, rounded down: 20 samples at 0.99 give 19.8, so index 19, the largest. The `min`
// matters for q = 1, which would land one past the end. No samples give 0.
double percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

// One column of the final table. Rates come from the wall time of a whole loop, percentiles from
// single calls.
struct Figures {
    double tokens_per_second, token_p50_ms, token_p99_ms;
    double passwords_per_second, password_books_ms;
    double creates_per_second, create_p99_ms;
};

// Times one key derivation with the books' own iteration count but no store, so `measure` can take
// it off the cost of a password sign-in. The salt is drawn before the clock starts.
double bare_derivation_ms() {
    const std::string salt = wvl::secure_random_bytes(16);
    unsigned char key[32];
    const auto start = Clock::now();
    PKCS5_PBKDF2_HMAC(PASSWORD.data(), static_cast<int>(PASSWORD.size()),
                      reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                      wvl::accounts::PBKDF2_ITERATIONS, EVP_sha256(), sizeof key, key);
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Runs the three loops in turn on one account and one thread. `location` is a file path or a
// database URI, and all three stores open the same one.
Figures measure(const std::filesystem::path& location, int tokens, int passwords, int parties, double derivation_ms) {
    Figures f{};
    // Declared before the store, whose clock holds it by reference and moves it on at each
    // reading: the first gives 1'750'001'000.
    long long fake = 1'750'000'000;
    // Each sign-in 1000 s after the one before: no bucket ever fills.
    AccountStore store(location, [&] { return static_cast<double>(fake += 1000); });
    const auto account = store.create("medida@exemplo.com", PASSWORD);
    ResumeTokens resume(location);
    const std::string token = resume.issue(account, INSTANCE);

    std::vector<double> ms;
    auto start = Clock::now();
    for (int i = 0; i < tokens; ++i) {
        const auto t0 = Clock::now();
        // The same token is shown every time, so the loop relies on it staying valid after use. A
        // refusal is reported, yet still timed and counted.
        if (!resume.redeem(token, "medida@exemplo.com", INSTANCE)) std::fprintf(stderr, "token refused\n");
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    f.tokens_per_second = tokens / std::chrono::duration<double>(Clock::now() - start).count();
    f.token_p50_ms = percentile(ms, 0.50);
    f.token_p99_ms = percentile(ms, 0.99);

    start = Clock::now();
    for (int i = 0; i < passwords; ++i) store.authenticate("medida@exemplo.com", PASSWORD, "203.0.113.5");
    const double password_s = std::chrono::duration<double>(Clock::now() - start).count();
    f.passwords_per_second = passwords / password_s;
    // Mean time less the bare derivation: 20 sign-ins in 3 s are 150 ms each, and a 140 ms
    // derivation leaves 10. Noise can push it below 0, as the derivation was timed separately.
    f.password_books_ms = 1000.0 * password_s / passwords - derivation_ms;

    wvl::party::PartyDatabase books(location);
    // Without this the token latencies would mix into the p99 of the creates.
    ms.clear();
    start = Clock::now();
    for (int i = 0; i < parties; ++i) {
        wvl::party::SavedParty party;
        char id[33];
        // 32 hex digits and the terminator fill the 33 bytes exactly; counting from 1 keeps the id
        // from being all zeros.
        std::snprintf(id, sizeof id, "%032x", i + 1);
        party.details.id = id;
        party.details.code = "M" + std::to_string(1000000 + i);
        party.details.world = "Aurera";
        party.details.hunt = "Asura";
        party.creator_key = "account:" + account.id;
        party.request_id = id;
        party.seats = {{"account:" + account.id, "Medida", fake}};
        // Started once the record is built, so the p99 covers only the save, while the rate below
        // includes the building too.
        const auto t0 = Clock::now();
        books.save(party);
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    f.creates_per_second = parties / std::chrono::duration<double>(Clock::now() - start).count();
    f.create_p99_ms = percentile(ms, 0.99);
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    const int tokens = argc > 1 ? std::stoi(argv[1]) : 3000;
    const int passwords = argc > 2 ? std::stoi(argv[2]) : 20;
    const int parties = argc > 3 ? std::stoi(argv[3]) : 2000;
    double derivation = 0;
    // Mean of three runs, taken once so that both columns subtract the same figure.
    for (int i = 0; i < 3; ++i) derivation += bare_derivation_ms() / 3;

    wvl::test::TempDir dir("warvel-books-bench");
    const Figures lite = measure(dir / "accounts.db", tokens, passwords, parties, derivation);
    // Asked for only after the SQLite run is over, so the two measurements do not overlap.
    auto& server = wvl::test::PostgresServer::shared();
    const Figures pg = measure(server.uri(), tokens, passwords, parties, derivation);

    std::printf("one thread each; a bare key derivation takes %.0f ms\n", derivation);
    std::printf("%-40s %12s %12s\n", "figure", "sqlite", "postgresql");
    auto row = [](const char* name, double a, double b) { std::printf("%-40s %12.2f %12.2f\n", name, a, b); };
    row("token sign-ins per second", lite.tokens_per_second, pg.tokens_per_second);
    row("token sign-in p50 ms", lite.token_p50_ms, pg.token_p50_ms);
    row("token sign-in p99 ms (goal <= 2)", lite.token_p99_ms, pg.token_p99_ms);
    row("password sign-ins per second", lite.passwords_per_second, pg.passwords_per_second);
    row("password sign-in, the books' ms", lite.password_books_ms, pg.password_books_ms);
    row("party creates per second", lite.creates_per_second, pg.creates_per_second);
    row("party create p99 ms", lite.create_p99_ms, pg.create_p99_ms);
    return 0;
}

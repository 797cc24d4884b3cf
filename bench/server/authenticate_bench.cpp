// Sign-in cost for a known and an unknown login against one bare PBKDF2
// derivation, in one run. Both sign-ins should cost about one derivation
// (within 10 %) and the same as each other (ratio 0.95-1.05), so timing does
// not reveal which accounts exist.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/text.h"
#include "server/account_store.h"
#include "server/password.h"
#include "tests/support/temp_dir.h"

namespace {

using wvl::accounts::AccountError;
using wvl::accounts::AccountStore;

const std::string PASSWORD = "senha-de-medicao-1";

// Each sign-in happens 1000 s after the previous one, so no bucket ever fills.
std::atomic<long long> fake_now{1'750'000'000};

struct Fixture {
    Fixture()
        : dir(wvl::test::make_temp_folder("warvel-bench")),
          store(dir / "accounts.db", [] { return static_cast<double>(fake_now += 1000); }) {
        store.create("conhecido@exemplo.com", PASSWORD);
    }
    ~Fixture() {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    std::filesystem::path dir;
    AccountStore store;
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void bare_derivation() {
    static const std::string salt = wvl::secure_random_bytes(16);
    unsigned char key[32];
    PKCS5_PBKDF2_HMAC(PASSWORD.data(), static_cast<int>(PASSWORD.size()),
                      reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                      wvl::accounts::PBKDF2_ITERATIONS, EVP_sha256(), sizeof key, key);
    benchmark::DoNotOptimize(key);
}

void sign_in(std::string_view login, std::string_view password) {
    try {
        fixture().store.authenticate(login, password, "203.0.113.5");
    } catch (const AccountError&) {
    }
}

struct Subject {
    const char* name;
    std::function<void()> run;
};

const std::vector<Subject>& subjects() {
    static const std::vector<Subject> list = {
        {"bare", bare_derivation},
        {"known", [] { sign_in("conhecido@exemplo.com", PASSWORD); }},
        {"known_wrong", [] { sign_in("conhecido@exemplo.com", "senha-errada-de-medicao"); }},
        {"unknown", [] { sign_in("desconhecido@exemplo.com", PASSWORD); }},
    };
    return list;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Each round runs one bare derivation and the three sign-ins in turn, so a
// load spike on a shared machine hits all of them alike; the counters are the
// medians of the wall-clock times in milliseconds and their ratios.
void BM_SignInAgainstDerivation(benchmark::State& state) {
    fixture();
    std::map<std::string, std::vector<double>> samples;
    for (auto _ : state) {
        for (const Subject& subject : subjects()) {
            const auto start = std::chrono::steady_clock::now();
            subject.run();
            samples[subject.name].push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        }
    }
    std::map<std::string, double> m;
    for (const auto& [name, values] : samples) m[name] = median(values);
    for (const auto& [name, value] : m) state.counters[name + "_ms"] = value;
    state.counters["known/bare"] = m["known"] / m["bare"];
    state.counters["unknown/bare"] = m["unknown"] / m["bare"];
    state.counters["known/unknown"] = m["known"] / m["unknown"];
    state.counters["known_wrong/unknown"] = m["known_wrong"] / m["unknown"];
}

BENCHMARK(BM_SignInAgainstDerivation)->Unit(benchmark::kMillisecond)->Iterations(15);

}  // namespace

BENCHMARK_MAIN();

// How fast a verified installer comes down over loopback TLS, and that memory
// stays flat however big it is (the body is streamed in 64 KiB pieces).
//
//   build/bin/updates_bench --benchmark_counters_tabular=true

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <filesystem>
#include <iomanip>
#include <memory>
#include <sstream>

#include "https_server.h"
#include "tests/support/temp_dir.h"
#include "updates/installer_download.h"
#include "updates/secure_updates.h"
#include "updates/update_helper.h"

namespace {

namespace fs = std::filesystem;
using namespace wvl;

// One loopback HTTPS server with its own certificate authority, plus the client settings that
// reach it. Members initialise in declaration order, so the authority must come before the leaf it
// signs, and the leaf before the server that presents it.
struct Channel {
    test::Identity ca = test::make_ca("Bench CA");
    test::Identity leaf = test::make_server(ca, "localhost", "DNS:localhost");
    std::unique_ptr<test::HttpsServer> server = std::make_unique<test::HttpsServer>(leaf);
    fs::path directory;
    UpdateSettings settings;

    Channel() {
        directory = test::make_temp_folder("warvel-bench");
        test::write_pem(ca.cert.get(), directory / "ca.pem");
        settings.web_host = "localhost";
        settings.server_address = "127.0.0.1";
        settings.primary_connect_port = server->port();
        settings.legacy_connect_port = 1;
        settings.primary_ca_file = directory / "ca.pem";
        settings.temp_root = directory;
    }
    ~Channel() {
        // Stops the server before its folder is deleted; left to member destruction, it would go
        // only after remove_all.
        server.reset();
        fs::remove_all(directory);
    }
};

// Built on first use and shared by both benchmarks. Since main tests for the helper role first, a
// helper process does not build a channel there.
Channel& channel() {
    static Channel instance;
    return instance;
}

// Hashes the generated body piece by piece, so a 128 MiB size never sits in memory and cannot
// raise the peak that is measured later.
std::string generated_digest(std::uint64_t size) {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
    std::string piece;
    // The step is the size of the piece just hashed: 100,000 bytes go as 65,536 and then 34,464,
    // which ends the loop exactly at size.
    for (std::uint64_t offset = 0; offset < size; offset += piece.size()) {
        piece.resize(std::min<std::uint64_t>(65'536, size - offset));
        for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = test::generated_byte(offset + i);
        EVP_DigestUpdate(context, piece.data(), piece.size());
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context, digest, &length);
    EVP_MD_CTX_free(context);
    std::ostringstream hex;
    hex << std::hex << std::setfill('0');
    // The width applies to one insertion only, so it is set for each byte; the cast prints a
    // number instead of a character. Byte 10 becomes "0a".
    for (unsigned int i = 0; i < length; ++i) hex << std::setw(2) << static_cast<int>(digest[i]);
    return hex.str();
}

// Linux reports ru_maxrss in KiB, hence the division. It is a high-water mark for the whole
// process and does not fall when memory is freed.
double peak_rss_mib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_FetchInstaller(benchmark::State& state) {
    // The argument is in MiB: 16 << 20 is 16,777,216 bytes.
    const auto size = static_cast<std::uint64_t>(state.range(0)) << 20;
    Channel& c = channel();
    c.server->on("/updates/Warvel_Setup_7.0.0.exe", test::serve_generated(size));
    const std::string digest = generated_digest(size);
    // Read after the digest is computed, so the hashing is not counted as growth. An earlier,
    // higher peak hides later use, so the small size is registered before the large one.
    const double before = peak_rss_mib();
    for (auto _ : state) {
        const fs::path installer =
            fetch_installer("https://localhost/updates/Warvel_Setup_7.0.0.exe", digest, "7.0.0", c.settings);
        // Deletion is kept out of the timing. The installer's whole parent folder goes, so
        // downloads do not pile up between iterations.
        state.PauseTiming();
        fs::remove_all(installer.parent_path());
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
    state.counters["peak_rss_growth_mib"] = peak_rss_mib() - before;
}
BENCHMARK(BM_FetchInstaller)->Arg(16)->Arg(128)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ManifestCheck(benchmark::State& state) {
    Channel& c = channel();
    c.server->on(
        "/updates/update.json",
        test::serve_bytes(
            R"({"version":"7.0.0","installer_url":"https://localhost/updates/Warvel_Setup_7.0.0.exe","sha256":")" +
            std::string(64, 'a') + "\"}"));
    // Only the manifest is fetched here, so the installer address and the 64-digit digest just
    // have to be well formed.
    for (auto _ : state) benchmark::DoNotOptimize(get_manifest(c.settings));
}
BENCHMARK(BM_ManifestCheck)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

int main(int argc, char** argv) {
    // The update helper is this same program, as it is in the client.
    if (wvl::is_update_helper(argc, argv)) return wvl::run_update_helper(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

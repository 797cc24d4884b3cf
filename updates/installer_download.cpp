/*
 * Downloads an update installer into a new directory, checks it and starts it.
 * start_installer_thread runs download_and_install_update on a worker, which relies on
 * fetch_held_installer for the download and the checks. The file is first written under a
 * temporary name, then renamed, held, and compared with the expected digest, in that order.
 * download_installer_body is the part that streams a response to disk. Failures travel as
 * exceptions up to the worker function, which turns them into events on the queue.
 */
#include "updates/installer_download.h"

#include <openssl/evp.h>

#include <array>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/settings.h"
#include "core/validation_error.h"
#include "updates/trusted_publisher.h"
#include "updates/update_helper.h"
#include "updates/update_http.h"
#include "updates/update_platform.h"
#include "updates/update_urls.h"
#include "updates/versions.h"

namespace wvl {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kPiece = 65'536;

// Ignores the result of fclose, which suits the error paths; the success path in
// download_installer_body releases the handle and checks the close itself.
struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

struct DigestFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// Good for one digest: update() any number of times, then hex() once, since finalizing ends the
// context's use.
class Sha256 {
public:
    Sha256() : _context(EVP_MD_CTX_new()) {
        if (!_context || EVP_DigestInit_ex(_context.get(), EVP_sha256(), nullptr) != 1)
            throw std::runtime_error("SHA-256 indisponível.");
    }
    void update(const char* data, std::size_t size) {
        if (EVP_DigestUpdate(_context.get(), data, size) != 1) throw std::runtime_error("SHA-256 falhou.");
    }
    std::string hex() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int size = 0;
        if (EVP_DigestFinal_ex(_context.get(), digest, &size) != 1) throw std::runtime_error("SHA-256 falhou.");
        return to_hex(std::string_view(reinterpret_cast<const char*>(digest), size));
    }

private:
    std::unique_ptr<EVP_MD_CTX, DigestFree> _context;
};

}  // namespace

// The file is created after the response is open, so a failure to open leaves nothing on disk. If
// a later step throws, the handle is closed but the partial file stays, and removing it is up to
// the caller.
void download_installer_body(std::string_view url, const fs::path& part, const UpdateSettings& settings) {
    auto response = open_update(url, settings, settings.installer_timeout);
    FileHandle file(platform::create_exclusive_file(part));
    std::vector<char> piece(kPiece);
    std::uint64_t total = 0;
    for (;;) {
        const std::size_t got = response->read(piece.data(), piece.size());
        if (got == 0) break;
        total += got;
        // Checked before the write, so the file cannot grow past the limit; a body of exactly
        // INSTALLER_MAX_BYTES is accepted.
        if (total > INSTALLER_MAX_BYTES) throw ValidationError("Instalador muito grande.");
        if (std::fwrite(piece.data(), 1, got, file.get()) != got)
            throw std::system_error(errno, std::generic_category(), "Falha ao gravar " + part.string());
    }
    response->close();
    // Buffered bytes may reach the disk only at fclose, so a full disk can first show up here.
    // release() gives up ownership beforehand, which prevents a second close.
    if (std::fclose(file.release()) != 0)
        throw std::system_error(errno, std::generic_category(), "Falha ao gravar " + part.string());
}

namespace {

// The digest of the file as it lies on disk, read while it is held, so the
// bytes checked are the bytes the installer starts from.
void check_sha256(const fs::path& installer, const std::string& expected_sha256) {
    std::ifstream file(installer, std::ios::binary);  // the wide name on Windows
    if (!file) throw std::runtime_error("Falha ao ler " + installer.string());
    Sha256 sha;
    std::vector<char> piece(kPiece);
    // The last read usually comes up short and fails, so gcount() keeps its bytes from being lost:
    // a 150,000-byte file is hashed as 65,536, 65,536 and 18,928.
    while (file.read(piece.data(), static_cast<std::streamsize>(piece.size())) || file.gcount() > 0)
        sha.update(piece.data(), static_cast<std::size_t>(file.gcount()));
    // Reaching the end sets only the eof and fail bits; bad() singles out a real read error, which
    // would otherwise pass for a shorter file.
    if (file.bad()) throw std::runtime_error("Falha ao ler " + installer.string());
    if (sha.hex() != ascii_lower(expected_sha256)) throw ValidationError("O SHA-256 do instalador não confere.");
}

// The directory comes last because fs::remove deletes it only when empty. A missing file is no
// error, so this works both before and after the rename, and other errors are dropped so that the
// original exception is the one reported.
void remove_download(const fs::path& directory, const fs::path& part, const fs::path& installer) noexcept {
    std::error_code ignored;
    fs::remove(part, ignored);
    fs::remove(installer, ignored);
    fs::remove(directory, ignored);
}

}  // namespace

// Returns the installer together with its hold, which the caller must keep until the installer has
// started. The version and name checks come before the directory is created, so a refusal there
// leaves nothing to clean up.
FetchedInstaller fetch_held_installer(std::string_view url, std::string_view expected_sha256, std::string_view latest,
                                      const UpdateSettings& settings) {
    validate_installer_url(url, expected_sha256, settings);
    // An equal version is refused too, not just an older one.
    if (normalized_version(latest) <= normalized_version(VERSION))
        throw ValidationError("A atualização deve ter versão superior à instalada.");
    const std::string installer_name = "Warvel_Setup_" + std::string(latest) + ".exe";
    // An exact, case-sensitive match: for version 2.4.0 the URL path must end in
    // Warvel_Setup_2.4.0.exe.
    if (last_path_component(split_url(strip_url_blanks(url)).path) != installer_name)
        throw ValidationError("O nome do instalador não corresponde à versão anunciada.");

    const fs::path root = settings.temp_root.empty() ? fs::temp_directory_path() : settings.temp_root;
    const fs::path directory = platform::create_private_directory(root, "Warvel-update-");
    const fs::path part = directory / "download.part";
    FetchedInstaller fetched{directory / installer_name, nullptr};
    try {
        // The network part runs in the update helper; the checks stay here.
        download_in_helper(url, part, settings);
        std::error_code size_error;
        // On an error file_size returns the largest possible value, which would look like an
        // oversized file. Testing size_error lets a missing file go on to the rename, which throws
        // with the actual cause.
        if (fs::file_size(part, size_error) > INSTALLER_MAX_BYTES && !size_error)
            throw ValidationError("Instalador muito grande.");
        fs::rename(part, fetched.path);
        // The hold must come before the digest; taken afterwards, it would leave a gap in which
        // the checked bytes could change.
        fetched.hold = platform::hold_unchanged(fetched.path);
        check_sha256(fetched.path, std::string(expected_sha256));
        // An empty publisher list skips this step, and the digest is then the last check.
        if (!settings.trusted_publishers.empty()) verify_installer(fetched.path, latest, settings.trusted_publishers);
        return fetched;
    } catch (...) {
        fetched.hold.reset();  // a held file could not be removed
        remove_download(directory, part, fetched.path);
        throw;
    }
}

// The temporary result, hold included, is destroyed as this returns, so the caller gets a path to
// a file that is no longer held.
fs::path fetch_installer(std::string_view url, std::string_view expected_sha256, std::string_view latest,
                         const UpdateSettings& settings) {
    return fetch_held_installer(url, expected_sha256, latest, settings).path;
}

// Reports through the queue: DownloadStarted, then either QuitAfterUpdate or UpdateError. The
// inner handler deals with standard exceptions; the outer one takes the rest, including those
// thrown while reporting.
void download_and_install_update(EventQueue& queue, std::string_view installer_url, std::string_view expected_sha256,
                                 std::string_view latest, const UpdateSettings& settings) noexcept {
    try {
        try {
            // fetch_held_installer repeats this check, but doing it here first means a refused URL
            // yields UpdateError without a DownloadStarted before it.
            validate_installer_url(installer_url, expected_sha256, settings);
            queue.put({events::DownloadStarted{"Baixando atualização " + std::string(latest) + "..."}, std::nullopt});
            // Held from the digest check until the installer has started.
            const FetchedInstaller installer = fetch_held_installer(installer_url, expected_sha256, latest, settings);
            // UTF-8 is requested explicitly because string() on Windows converts to the ANSI code
            // page, which may lack characters of the path.
            const std::u8string shown = installer.path.u8string();
            log("Atualização baixada: " + std::string(shown.begin(), shown.end()));
            platform::launch_detached(installer.path, std::vector<std::string>(std::begin(INSTALLER_ARGUMENTS),
                                                                               std::end(INSTALLER_ARGUMENTS)));
            // Queued only once launch_detached has returned, so an exception from the launch leads
            // to UpdateError and not to a quit.
            queue.put({events::QuitAfterUpdate{}, std::nullopt});
        } catch (const std::exception& error) {
            log(std::string("Falha na atualização: ") + error.what());
            queue.put({events::UpdateError{error.what()}, std::nullopt});
        }
    } catch (...) {
        // Nothing leaves a worker's run function; a failure to queue is lost.
    }
}

// The thread is detached and cannot be joined, so it owns all it uses: the shared pointer keeps
// the queue alive, and the string views passed on refer to the lambda's own strings.
void start_installer_thread(std::shared_ptr<EventQueue> queue, std::string installer_url, std::string expected_sha256,
                            std::string latest, UpdateSettings settings) {
    std::thread([queue = std::move(queue), url = std::move(installer_url), sha = std::move(expected_sha256),
                 latest = std::move(latest), settings = std::move(settings)] {
        download_and_install_update(*queue, url, sha, latest, settings);
    }).detach();
}

}  // namespace wvl

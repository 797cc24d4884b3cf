#pragma once
// The installer download tests' fixture: a fake installer served by the
// primary channel, and the failure text of a fetch.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "update_fixture.h"
#include "updates/installer_download.h"

namespace wvl::test {

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class InstallerDownload : public UpdateFixture {
protected:
    const std::string body = std::string("MZ fake installer ") + std::string(200'000, 'x');
    const std::string digest = sha256_hex(body);

    std::string fetch_failure(const std::string& url, const std::string& sha, const std::string& latest) {
        try {
            fetch_installer(url, sha, latest, settings);
        } catch (const std::exception& error) {
            return error.what();
        }
        return "(no failure)";
    }
};

}  // namespace wvl::test

#include "app/session/launcher_args.h"

#include "core/platform/system.h"

namespace wvl {

std::optional<std::string> self_test_dir(const std::vector<std::string>& args) {
    if (args.size() == 3 && args[1] == "--self-test") return args[2];
    return std::nullopt;
}

std::filesystem::path prepare_report_dir(const std::string& dir) {
    namespace fs = std::filesystem;
    fs::path report = fs::absolute(fs::path(std::u8string(dir.begin(), dir.end())));
    fs::create_directories(report);
    report = fs::canonical(report);
    platform::set_env("WVL_DATA_DIR", report / "data");
    return report;
}

}  // namespace wvl

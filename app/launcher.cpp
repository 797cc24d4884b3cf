#include "app/launcher.h"

#include <cstdio>
#include <exception>

#include "app/paths.h"

namespace wvl {

int run_launcher(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    try {
        if (auto dir = self_test_dir(args)) prepare_report_dir(*dir);
        places();  // fixes and creates the data directory before anything else
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Warvel: %s\n", e.what());
        return 1;
    }
    // The Qt application and the main window join here with the window work.
    std::printf("Warvel: dados em %s\n", places().data_dir.string().c_str());
    return 0;
}

}  // namespace wvl

#include <iostream>
#include <string>
#include <vector>

#include "server/tools/admin_cli.h"
#include "server/tools/terminal.h"

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    return wvl::admin::run_admin(args, std::cin, std::cout, std::cerr, wvl::admin::stdin_is_terminal());
}

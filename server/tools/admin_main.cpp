/*
 * Connects run_admin to the standard streams, prompting only when input is a terminal, and exits
 * with its result.
 */
#include <iostream>
#include <string>
#include <vector>

#include "core/platform/terminal.h"
#include "server/tools/admin_cli.h"

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    return wvl::admin::run_admin(args, std::cin, std::cout, std::cerr, wvl::platform::stdin_is_terminal());
}

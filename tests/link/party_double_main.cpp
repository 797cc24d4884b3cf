// Runs the party-server double on 127.0.0.1:8765 for a while, for measuring
// scripts and manual checks: prints the path of its test CA, then serves.
//   warvel-party-double [--seconds N]

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "tests/support/party_server_double.h"
#include "tests/support/test_pki.h"

int main(int argc, char** argv) {
    int seconds = 60;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--seconds") seconds = std::atoi(argv[i + 1]);
    const auto& pki = wvl::test::TestPki::shared();
    wvl::test::PartyServerDouble server(wvl::test::PartyServerDouble::on_client_port());
    std::cout << pki.ca.string() << std::endl;
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    std::cout << "connections " << server.connections() << " lines " << server.received().size() << std::endl;
    return 0;
}

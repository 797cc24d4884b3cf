#pragma once

// What every test process sets up before its first test: a private data
// folder (config.json, client.log), removed when the run ends, and no proxy
// between the tests and their local HTTPS servers.

#include <stdlib.h>

#include "core/platform/system.h"
#include "tests/support/temp_dir.h"

namespace wvl::test {

class TestEnvironment {
public:
    TestEnvironment() {
        wvl::platform::set_env("WVL_DATA_DIR", _data.path());
        for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"})
            wvl::platform::unset_env(name);
    }

private:
    TempDir _data;
};

}  // namespace wvl::test

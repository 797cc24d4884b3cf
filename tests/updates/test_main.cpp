#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

int main(int argc, char** argv) {
    // client.log goes to a private folder, and nothing is sent through a proxy.
    std::string data = (std::filesystem::temp_directory_path() / "warvel-test-data-XXXXXX").string();
    if (mkdtemp(data.data())) setenv("WVL_DATA_DIR", data.c_str(), 1);
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"})
        unsetenv(name);
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    std::error_code ignored;
    std::filesystem::remove_all(data, ignored);
    return result;
}

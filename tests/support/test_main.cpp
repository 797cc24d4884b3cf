// Test entry shared by every test executable: the data folder (config.json,
// client.log) goes to a fresh temporary folder, never the user's own.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

int main(int argc, char** argv) {
    std::string pattern = (std::filesystem::temp_directory_path() / "warvel-data-XXXXXX").string();
    if (char* dir = mkdtemp(pattern.data())) setenv("WVL_DATA_DIR", dir, 1);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

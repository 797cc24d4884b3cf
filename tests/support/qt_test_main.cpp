// Entry of the widget tests: one QApplication on the offscreen platform for the
// whole run, and a private data folder.
#include <QApplication>

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

int main(int argc, char** argv) {
    std::string pattern = (std::filesystem::temp_directory_path() / "warvel-data-XXXXXX").string();
    if (char* dir = mkdtemp(pattern.data())) setenv("WVL_DATA_DIR", dir, 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    int qt_argc = 1;
    char* qt_argv[] = {argv[0], nullptr};
    QApplication app(qt_argc, qt_argv);
    QApplication::setQuitOnLastWindowClosed(false);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

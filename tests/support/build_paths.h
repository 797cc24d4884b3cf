#pragma once

// Where this checkout and its build tree lie, for the tests that start the
// tree's programs or read files of the checkout. Kept in a generated source
// of its own (tests/support/CMakeLists.txt): a path compiled into a test file
// would make every other clone miss the compiler cache for that program.

#include <filesystem>

namespace wvl::test {

// The checkout's root folder.
std::filesystem::path source_dir();
// The build tree's root folder.
std::filesystem::path build_dir();
// The folder of the tree's programs (warvel, warvel-server, the tests...).
std::filesystem::path program_dir();

}  // namespace wvl::test

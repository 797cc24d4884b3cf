#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/file_read.h"
#include "tests/support/temp_dir.h"

namespace wvl {
namespace {

TEST(ReadFileBytes, GivesEveryByteOrNothing) {
    test::TempDir dir;
    const std::string bytes("a\r\nb\0c\xEF\xBB\xBF", 8);
    test::write_bytes(dir / "bytes.bin", bytes);
    test::write_bytes(dir / "empty.txt", "");

    EXPECT_EQ(read_file_bytes(dir / "bytes.bin"), bytes);
    EXPECT_EQ(read_file_bytes(dir / "empty.txt"), std::string());
    EXPECT_EQ(read_file_bytes(dir / "ausente.txt"), std::nullopt);
    // A folder opens for reading on Linux and then fails: no file, no throw.
    EXPECT_EQ(read_file_bytes(dir.path()), std::nullopt);
}

}  // namespace
}  // namespace wvl

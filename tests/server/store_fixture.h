#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "server/account_store.h"
#include "tests/support/temp_dir.h"

namespace wvl::test {

// The password the store tests give their accounts.
inline const std::string PASSWORD = "senha-forte-2024";

// Runs one statement on its own connection to a store (an SQLite file or a
// PostgreSQL URI) and returns every row, columns joined by "|".
std::vector<std::string> query(const std::filesystem::path& db, const std::string& sql);
void execute(const std::filesystem::path& db, const std::string& sql);

// A real store with a clock the test moves: by default in a nested, not yet
// existing folder; or at the location given (a PostgreSQL database).
class StoreTest : public ::testing::Test {
protected:
    static constexpr std::int64_t START = 1'750'000'000;

    StoreTest() = default;
    // An empty location is the default file.
    explicit StoreTest(const std::filesystem::path& location)
        : db_path(location.empty() ? dir.path() / "data" / "accounts.db" : location) {}

    std::vector<std::string> audit_actions() const { return query(db_path, "SELECT action FROM audit ORDER BY id"); }
    std::vector<std::string> attempts() const {
        return query(db_path, "SELECT bucket, window_start, count FROM login_attempts ORDER BY bucket");
    }
    void advance(std::int64_t seconds) { now += seconds; }
    bool on_postgresql() const;

    test::TempDir dir;
    std::filesystem::path db_path = dir.path() / "data" / "accounts.db";
    std::atomic<std::int64_t> now{START};
    accounts::AccountStore store{db_path, [this] { return static_cast<double>(now.load()) + 0.75; }};
};

// Expects `call` to raise AccountError with this code and message.
#define EXPECT_ACCOUNT_ERROR(call, expected_code, expected_message)          \
    do {                                                                     \
        try {                                                                \
            call;                                                            \
            ADD_FAILURE() << #call " raised nothing";                        \
        } catch (const ::wvl::accounts::AccountError& e) {                   \
            EXPECT_EQ(e.code, expected_code);                                \
            EXPECT_EQ(std::string(e.what()), std::string(expected_message)); \
        }                                                                    \
    } while (0)

}  // namespace wvl::test

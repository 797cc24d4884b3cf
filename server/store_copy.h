#pragma once

// Moving a community: every table of one server's SQLite file into an empty
// PostgreSQL database, in one transaction that commits only when every
// table's row count matches.

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace wvl::store {

// Rows copied, table by table, in BOOK_TABLES order.
using CopyCounts = std::vector<std::pair<std::string, std::int64_t>>;

// Creates the target's tables when it has none (as warvel-admin migrate
// does) and copies the file into them. Raises ValidationError when the file
// is missing or the target already holds rows, when the counts differ, or
// when PostgreSQL refuses a row (the message names its table); nothing is
// then written. The file is only read, after it is brought up to this
// program's columns (as the server would at start).
CopyCounts copy_books(const std::filesystem::path& file, const std::filesystem::path& target);

}  // namespace wvl::store

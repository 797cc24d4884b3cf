#pragma once

// The store's tests as one table over both backends: each runs on an SQLite
// file and on a database of the test program's own PostgreSQL.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <tuple>

#include "server/store.h"
#include "tests/server/store_fixture.h"
#include "tests/support/postgres_server.h"

namespace wvl::store {

// The backend's name in test listings.
inline void PrintTo(Backend backend, std::ostream* os) {
    *os << (backend == Backend::sqlite ? "sqlite" : "postgresql");
}

}  // namespace wvl::store

namespace wvl::test {

// The location a store test runs on: empty for SQLite's default file, else
// the PostgreSQL database, emptied.
inline std::filesystem::path books_location(store::Backend backend) {
    if (backend == store::Backend::sqlite) return {};
    auto& server = PostgresServer::shared();
    server.reset();
    return server.uri();
}

inline std::string backend_name(store::Backend backend) {
    return backend == store::Backend::sqlite ? "sqlite" : "postgresql";
}

inline const auto BACKENDS = ::testing::Values(store::Backend::sqlite, store::Backend::postgresql);

// A store test whose parameter is the backend.
class BooksTest : public StoreTest, public ::testing::WithParamInterface<store::Backend> {
protected:
    BooksTest() : StoreTest(books_location(GetParam())) {}
};

// A store test over both backends and a table of cases.
template <typename Case>
class BooksCaseTest : public StoreTest, public ::testing::WithParamInterface<std::tuple<store::Backend, Case>> {
protected:
    BooksCaseTest() : StoreTest(books_location(std::get<0>(this->GetParam()))) {}
    const Case& the_case() const { return std::get<1>(this->GetParam()); }
};

}  // namespace wvl::test

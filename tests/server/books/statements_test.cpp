// Statements sent together and writes held for the commit: PostgreSQL gets
// them in one round trip, SQLite runs them one by one; both must keep a
// transaction's all-or-nothing.

#include <gtest/gtest.h>

#include "server/store.h"
#include "tests/server/books/books_fixture.h"

namespace wvl::test {
namespace {

using store::Statement;

class StatementsTest : public BooksTest {
protected:
    StatementsTest() {
        source->connect()->script("DROP TABLE IF EXISTS scratch; CREATE TABLE scratch (k TEXT PRIMARY KEY, v BIGINT)");
    }
    std::vector<std::string> kept() const { return query(db_path, "SELECT k, v FROM scratch ORDER BY k"); }

    std::shared_ptr<store::Source> source = store::open_source(db_path);
};

INSTANTIATE_TEST_SUITE_P(Backends, StatementsTest, test::BACKENDS,
                         [](const auto& info) { return backend_name(info.param); });

TEST_P(StatementsTest, StatementsSentTogetherRunInOrderAndStopAtTheFirstFailure) {
    auto db = source->connect();
    {
        store::Transaction tx(*db);
        const auto rows = db->query_all({{"INSERT INTO scratch (k, v) VALUES ($1, $2)", {"a", 1}},
                                         {"UPDATE scratch SET v = v + 1 WHERE k = $1", {"a"}},
                                         {"SELECT v FROM scratch WHERE k = $1", {"a"}}});
        ASSERT_EQ(rows.size(), 3u);
        EXPECT_EQ(rows[2].integer(0, 0), 2) << "each statement sees what the one before it wrote";
        tx.commit();
    }
    {
        store::Transaction tx(*db);
        try {
            db->query_all({{"INSERT INTO scratch (k, v) VALUES ($1, $2)", {"b", 1}},
                           {"INSERT INTO scratch (k, v) VALUES ($1, $2)", {"a", 9}},
                           {"INSERT INTO scratch (k, v) VALUES ($1, $2)", {"c", 1}}});
            ADD_FAILURE() << "a duplicate key went through";
        } catch (const std::exception& e) {
            EXPECT_TRUE(store::is_unique_violation(e)) << e.what();
        }
    }
    EXPECT_EQ(kept(), (std::vector<std::string>{"a|2"})) << "nothing of the failed transaction is kept";
    // The same connection goes on.
    EXPECT_EQ(db->query("SELECT count(*) FROM scratch").integer(0, 0), 1);
}

TEST_P(StatementsTest, AHeldWriteThatFailsFailsTheCommitAndKeepsNothing) {
    auto db = source->connect();
    {
        store::Transaction tx(*db);
        db->defer("INSERT INTO scratch (k, v) VALUES ($1, $2)", {"a", 1});
        // A statement after a held write sees it.
        EXPECT_EQ(db->query("SELECT v FROM scratch WHERE k = $1", {"a"}).integer(0, 0), 1);
        db->defer("UPDATE scratch SET v = $2 WHERE k = $1", {"a", 5});
        tx.commit();
    }
    EXPECT_EQ(kept(), (std::vector<std::string>{"a|5"}));

    // PostgreSQL raises it at the commit, SQLite at the write itself.
    const auto failure = [&]() -> std::string {
        try {
            store::Transaction tx(*db);
            db->query("SELECT v FROM scratch WHERE k = $1", {"a"});
            db->defer("INSERT INTO scratch (k, v) VALUES ($1, $2)", {"b", 1});
            db->defer("INSERT INTO scratch (k, v) VALUES ($1, $2)", {"a", 2});
            tx.commit();
            return "committed";
        } catch (const std::exception& e) {
            return store::is_unique_violation(e) ? "duplicate key" : e.what();
        }
    }();
    EXPECT_EQ(failure, "duplicate key");
    EXPECT_EQ(kept(), (std::vector<std::string>{"a|5"}));
    // The connection is still good for the next transaction.
    {
        store::Transaction tx(*db);
        db->defer("INSERT INTO scratch (k, v) VALUES ($1, $2)", {"c", 3});
        tx.commit();
    }
    EXPECT_EQ(kept(), (std::vector<std::string>{"a|5", "c|3"}));
}

// A kept connection PostgreSQL dropped while it was idle: the transaction's
// first round trip (BEGIN and the statements with it) goes again on a new link.
// SQLite opens its file for each use: only PostgreSQL keeps links.
class KeptLinkTest : public StatementsTest {};
INSTANTIATE_TEST_SUITE_P(Backends, KeptLinkTest, ::testing::Values(store::Backend::postgresql),
                         [](const auto& info) { return backend_name(info.param); });

TEST_P(KeptLinkTest, ATransactionOnAKeptLinkThatDiedIsSentAgainWhole) {
    std::string backend;
    {
        auto db = source->connect();
        backend = db->query("SELECT pg_backend_pid()").text(0, 0);
    }
    // Waits until that server process is gone.
    execute(db_path, "SELECT pg_terminate_backend(" + backend + ", 5000)");
    auto db = source->connect();
    {
        store::Transaction tx(*db);
        const auto rows =
            db->query_all({{"INSERT INTO scratch (k, v) VALUES ($1, $2)", {"a", 1}}, {"SELECT pg_backend_pid()", {}}});
        EXPECT_NE(rows[1].text(0, 0), backend) << "the same link answered";
        db->defer("UPDATE scratch SET v = 2 WHERE k = $1", {"a"});
        tx.commit();
    }
    EXPECT_EQ(kept(), (std::vector<std::string>{"a|2"}));
}

}  // namespace
}  // namespace wvl::test

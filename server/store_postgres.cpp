// The PostgreSQL side of the store interface: connections kept for reuse,
// since each new one costs PostgreSQL a server process and the sign-in path
// cannot pay that on every token.

#include <mutex>
#include <utility>

#include "server/pg.h"
#include "server/store.h"

namespace wvl::store {

namespace {

// Idle connections kept per location; busier moments open more and close them after.
constexpr std::size_t MAX_IDLE = 8;

std::vector<pg::Param> params_of(const std::vector<Value>& values) {
    std::vector<pg::Param> out;
    out.reserve(values.size());
    for (const auto& v : values) {
        if (const auto* text = std::get_if<std::string>(&v.value)) out.emplace_back(*text);
        else if (const auto* number = std::get_if<std::int64_t>(&v.value)) out.emplace_back(std::to_string(*number));
        else out.emplace_back(std::nullopt);
    }
    return out;
}

class PgConnection final : public Connection {
public:
    PgConnection(std::string conninfo, std::unique_ptr<pg::Connection> link)
        : _conninfo(std::move(conninfo)), _link(std::move(link)) {}
    Backend backend() const override { return Backend::postgresql; }

    Rows query(std::string_view sql, const std::vector<Value>& values) override {
        if (_pending.empty()) return rows_of(first_use([&] { return _link->exec(sql, params_of(values)); }));
        return std::move(query_all({Statement{std::string(sql), values}}).back());
    }

    std::vector<Rows> query_all(const std::vector<Statement>& statements) override {
        std::vector<pg::Statement> batch = take_pending();
        for (const auto& s : statements) batch.push_back(pg::Statement{s.sql, params_of(s.values)});
        auto results = first_use([&] { return _link->exec_pipeline(batch); });
        std::vector<Rows> out;
        // The answers to what was pending come first.
        for (std::size_t i = batch.size() - statements.size(); i < results.size(); ++i)
            out.push_back(rows_of(results[i]));
        return out;
    }

    void defer(std::string_view sql, const std::vector<Value>& values) override {
        if (!_in_transaction) return run(sql, values);
        _pending.push_back(pg::Statement{std::string(sql), params_of(values)});
    }

    void script(const std::string& sql) override {
        if (!_pending.empty()) query_all({});
        first_use([&] {
            _link->exec_script(sql);
            return 0;
        });
    }

    // BEGIN waits to go out with the transaction's first statement.
    void begin(bool, Durability durability) override {
        _pending.clear();
        _pending.push_back(pg::Statement{"BEGIN", {}});
        // Counters only need to stay consistent: their commits need not wait
        // for PostgreSQL's disk, as SQLite's normal durability does not.
        if (durability == Durability::normal)
            _pending.push_back(pg::Statement{"SET LOCAL synchronous_commit = off", {}});
        _in_transaction = true;
    }

    void commit() override {
        std::vector<pg::Statement> batch = take_pending();
        _in_transaction = false;
        batch.push_back(pg::Statement{"COMMIT", {}});
        try {
            _link->exec_pipeline(batch);
        } catch (const std::exception&) {
            rollback();
            throw;
        }
    }

    void rollback() noexcept override {
        _pending.clear();
        _in_transaction = false;
        if (!_link->usable() || !_link->in_transaction()) return;
        try {
            _link->exec_script("ROLLBACK");
        } catch (const std::exception&) {
            // The link broke: PostgreSQL rolls back on its own.
        }
    }

    // Back in the pool: the next user's first statement may reconnect.
    bool reusable() {
        _fresh = true;
        _pending.clear();
        _in_transaction = false;
        return _link->usable() && !_link->in_transaction();
    }

private:
    // A kept connection may have died while idle (PostgreSQL restarted):
    // its first statement for a new user is retried once on a new link,
    // which is safe because nothing of that user's work has run yet.
    template <typename Work>
    auto first_use(Work&& work) -> decltype(work()) {
        try {
            auto out = work();
            _fresh = false;
            return out;
        } catch (const pg::PgError&) {
            if (!_fresh || _link->usable()) throw;
            _fresh = false;
            _link = std::make_unique<pg::Connection>(_conninfo);
            return work();
        }
    }

    static Rows rows_of(const pg::Result& result) {
        Rows rows;
        for (int r = 0; r < result.rows(); ++r) {
            auto& row = rows._rows.emplace_back();
            for (int c = 0; c < result.columns(); ++c) {
                if (result.is_null(r, c)) row.emplace_back();
                else row.emplace_back(result.text(r, c));
            }
        }
        return rows;
    }

    // What waits is sent once, whatever becomes of it.
    std::vector<pg::Statement> take_pending() { return std::exchange(_pending, {}); }

    std::string _conninfo;
    std::unique_ptr<pg::Connection> _link;
    bool _fresh = true;
    bool _in_transaction = false;
    std::vector<pg::Statement> _pending;  // BEGIN and deferred writes not yet sent
};

class PgSource final : public Source, public std::enable_shared_from_this<PgSource> {
public:
    explicit PgSource(const std::filesystem::path& location) : Source(location) {}
    Backend backend() const override { return Backend::postgresql; }

    std::shared_ptr<Connection> connect(Durability) override {
        std::unique_ptr<PgConnection> taken;
        {
            std::lock_guard lock(_mutex);
            if (!_idle.empty()) {
                taken = std::move(_idle.back());
                _idle.pop_back();
            }
        }
        if (!taken)
            taken = std::make_unique<PgConnection>(location().string(),
                                                   std::make_unique<pg::Connection>(location().string()));
        std::weak_ptr<PgSource> home = shared_from_this();
        return std::shared_ptr<Connection>(taken.release(), [home](Connection* used) {
            std::unique_ptr<PgConnection> owned(static_cast<PgConnection*>(used));
            auto source = home.lock();
            if (!source || !owned->reusable()) return;
            std::lock_guard lock(source->_mutex);
            if (source->_idle.size() < MAX_IDLE) source->_idle.push_back(std::move(owned));
        });
    }

private:
    std::mutex _mutex;
    std::vector<std::unique_ptr<PgConnection>> _idle;
};

}  // namespace

std::shared_ptr<Source> open_postgresql_source(const std::filesystem::path& location) {
    return std::make_shared<PgSource>(location);
}

}  // namespace wvl::store

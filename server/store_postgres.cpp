// The PostgreSQL side of the store interface: connections kept for reuse,
// since each new one costs PostgreSQL a server process and the sign-in path
// cannot pay that on every token.

#include <mutex>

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
        const auto params = params_of(values);
        auto result = first_use([&] { return _link->exec(sql, params); });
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

    void script(const std::string& sql) override {
        first_use([&] {
            _link->exec_script(sql);
            return 0;
        });
    }

    void begin(bool, Durability durability) override {
        // Counters only need to stay consistent: their commits need not wait
        // for PostgreSQL's disk, as SQLite's normal durability does not.
        script(durability == Durability::normal ? "BEGIN; SET LOCAL synchronous_commit = off" : "BEGIN");
    }

    void commit() override { _link->exec_script("COMMIT"); }

    void rollback() noexcept override {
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

    std::string _conninfo;
    std::unique_ptr<pg::Connection> _link;
    bool _fresh = true;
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

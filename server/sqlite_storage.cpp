/*
 * Stores the service's data in SQLite: a versioned schema migrated on open, one writer connection
 * guarded by a mutex, and a pool of query-only reader connections. Each read or write runs a
 * caller's function inside a transaction through SqliteTx, which maps StorageTx calls onto cached
 * prepared statements via the short-lived Query wrapper. A single counter row hands out at most
 * one change sequence per write transaction. Rows stamp it as change_seq, memberships as added_seq
 * and removals as seq, and the change-feed queries select by comparing these against a client's
 * last seen value. SQLite errors become exceptions, with busy and locked ones thrown as
 * StorageBusy.
 */
#include "server/sqlite_storage.h"

#include <sqlite3.h>

#include <stdexcept>
#include <string_view>
#include <unordered_map>

namespace kg::server {

namespace {

// Each entry moves the schema one version on; the index is the version it
// starts from. Never change a shipped entry: add a new one.
const char *const kMigrations[] = {
    // 0 -> 1
    R"sql(
CREATE TABLE counter (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    value INTEGER NOT NULL,
    removals_kept_after INTEGER NOT NULL
);
INSERT INTO counter (id, value, removals_kept_after) VALUES (1, 0, 0);

CREATE TABLE users (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    email TEXT NOT NULL,
    email_key TEXT NOT NULL UNIQUE,
    display_name TEXT,
    password_hash TEXT,
    created_at INTEGER NOT NULL
);

CREATE TABLE tokens (
    token_hash BLOB PRIMARY KEY,
    user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    created_at INTEGER NOT NULL
) WITHOUT ROWID;
CREATE INDEX tokens_by_user ON tokens(user_id);

CREATE TABLE login_failures (
    email_key TEXT NOT NULL,
    at INTEGER NOT NULL
);
CREATE INDEX login_failures_by_key ON login_failures(email_key, at);

CREATE TABLE lists (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    owner_id INTEGER NOT NULL REFERENCES users(id),
    version INTEGER NOT NULL,
    change_seq INTEGER NOT NULL
);
CREATE INDEX lists_by_owner ON lists(owner_id);

CREATE TABLE members (
    list_id INTEGER NOT NULL REFERENCES lists(id) ON DELETE CASCADE,
    user_id INTEGER NOT NULL REFERENCES users(id),
    role TEXT NOT NULL,
    added_seq INTEGER NOT NULL,
    PRIMARY KEY (list_id, user_id)
);
CREATE INDEX members_by_user ON members(user_id, list_id);

CREATE TABLE stores (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    list_id INTEGER NOT NULL REFERENCES lists(id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    version INTEGER NOT NULL,
    change_seq INTEGER NOT NULL,
    client_id TEXT
);
CREATE INDEX stores_by_list ON stores(list_id);
CREATE UNIQUE INDEX stores_by_client_id ON stores(list_id, client_id) WHERE client_id IS NOT NULL;

CREATE TABLE sections (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    list_id INTEGER NOT NULL REFERENCES lists(id) ON DELETE CASCADE,
    store_id INTEGER NOT NULL REFERENCES stores(id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    version INTEGER NOT NULL,
    change_seq INTEGER NOT NULL,
    client_id TEXT
);
CREATE INDEX sections_by_list ON sections(list_id);
CREATE INDEX sections_by_store ON sections(store_id);
CREATE UNIQUE INDEX sections_by_client_id ON sections(list_id, client_id) WHERE client_id IS NOT NULL;

CREATE TABLE items (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    list_id INTEGER NOT NULL REFERENCES lists(id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    notes TEXT,
    checked INTEGER NOT NULL,
    version INTEGER NOT NULL,
    checked_at INTEGER,
    updated_at INTEGER NOT NULL,
    store_id INTEGER REFERENCES stores(id),
    section_id INTEGER REFERENCES sections(id),
    change_seq INTEGER NOT NULL,
    client_id TEXT,
    created_in INTEGER NOT NULL
);
CREATE INDEX items_by_list ON items(list_id, change_seq);
CREATE INDEX items_by_store ON items(store_id);
CREATE INDEX items_by_section ON items(section_id);
CREATE UNIQUE INDEX items_by_client_id ON items(created_in, client_id) WHERE client_id IS NOT NULL;

CREATE TABLE removals (
    seq INTEGER NOT NULL,
    kind TEXT NOT NULL,
    entity_id INTEGER NOT NULL,
    list_id INTEGER,
    user_id INTEGER,
    at INTEGER NOT NULL
);
CREATE INDEX removals_by_seq ON removals(seq);
CREATE INDEX removals_by_list ON removals(list_id);
)sql",
};

// Equals the number of migration entries, so appending an entry raises it by one. With the single
// entry here it is 1, so a fresh database at user_version 0 runs entry 0 and ends at 1.
constexpr int kSchemaVersion = static_cast<int>(sizeof kMigrations / sizeof kMigrations[0]);

// Column lists shared by the SELECTs and the row readers below. readList reads these five in this
// order from its `at` offset, which is why listsOf and listsChangedFor find the role at column 5.
#define KG_LIST_COLUMNS "l.id, l.name, l.owner_id, l.version, l.change_seq"
// Must match readItem column for column, indices 0 to 12; adding a column means changing both the
// macro and readItem.
#define KG_ITEM_COLUMNS                                                                        \
    "i.id, i.list_id, i.name, i.notes, i.checked, i.version, i.checked_at, i.updated_at, "     \
    "i.store_id, i.section_id, i.change_seq, i.client_id, i.created_in"
// Order matches readStore: id, list, name, version, change_seq, client_id.
#define KG_STORE_COLUMNS "s.id, s.list_id, s.name, s.version, s.change_seq, s.client_id"
// Sections use the alias x; the order matches readSection's indices 0 to 6.
#define KG_SECTION_COLUMNS                                                                     \
    "x.id, x.list_id, x.store_id, x.name, x.version, x.change_seq, x.client_id"

// Throws for a failed SQLite call. The message comes from the connection when there is one, and
// from the result code alone otherwise.
[[noreturn]] void fail(sqlite3 *db, int rc, const char *what)
{
    std::string message = std::string(what) + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    // Extended result codes are on, so the low byte is masked to get the primary code; an extended
    // busy code such as SQLITE_BUSY_SNAPSHOT still counts as busy.
    const int primary = rc & 0xFF;
    // Busy and locked become StorageBusy, so callers can catch contention apart from other
    // failures.
    if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED)
        throw StorageBusy(message);
    throw std::runtime_error(message);
}

} // namespace

// One SQLite connection with its prepared statements, used by one thread at
// a time. Statements are keyed by the address of their SQL literal.
class SqliteConnection {
public:
    // Opens or creates the database file and configures the connection; `reader` makes the
    // connection refuse writes.
    SqliteConnection(const std::string &path, const SqliteStorage::Options &options, bool reader)
    {
        // NOMUTEX drops SQLite's own locking of the connection, which relies on each connection
        // being used by one thread at a time.
        const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
        const int rc = sqlite3_open_v2(path.c_str(), &m_db, flags, nullptr);
        // sqlite3_open_v2 can hand back a handle even when it fails, so the message is read from
        // it before closing; close_v2 accepts a null handle.
        if (rc != SQLITE_OK) {
            std::string message = "cannot open the database " + path + ": "
                + (m_db ? sqlite3_errmsg(m_db) : sqlite3_errstr(rc));
            sqlite3_close_v2(m_db);
            m_db = nullptr;
            throw std::runtime_error(message);
        }
        // Turns on extended result codes, which is why fail masks them.
        sqlite3_extended_result_codes(m_db, 1);
        // SQLite waits up to this many milliseconds on a locked database before reporting busy.
        sqlite3_busy_timeout(m_db, static_cast<int>(options.busyTimeout.count()));
        // WAL lets readers work alongside the one writer. The mode is stored in the file, so
        // repeating it on every connection does no harm.
        run("PRAGMA journal_mode = WAL");
        // FULL syncs on every commit; in WAL mode, NORMAL syncs less often, so the last commits
        // may be lost on power loss.
        run(options.fullSync ? "PRAGMA synchronous = FULL" : "PRAGMA synchronous = NORMAL");
        // Foreign keys are off by default on each connection; the schema's ON DELETE CASCADE rules
        // only act with this on.
        run("PRAGMA foreign_keys = ON");
        // Reader connections refuse any change, so a write sent through a pooled reader fails
        // instead of taking the write lock.
        if (reader)
            run("PRAGMA query_only = ON");
    }

    // Statements are finalized before the close, because close_v2 would otherwise keep the
    // connection alive until they are.
    ~SqliteConnection()
    {
        for (auto &entry : m_statements)
            sqlite3_finalize(entry.second);
        sqlite3_close_v2(m_db);
    }

    SqliteConnection(const SqliteConnection &) = delete;
    SqliteConnection &operator=(const SqliteConnection &) = delete;

    sqlite3 *handle() const { return m_db; }

    // Returns the statement cached for this exact pointer, preparing it on first use. Two equal
    // strings at different addresses get two statements, and a pointer into a temporary would stay
    // in the cache after its text is gone, so only pointers that live as long as the connection
    // belong here.
    sqlite3_stmt *statement(const char *sql)
    {
        auto found = m_statements.find(sql);
        if (found != m_statements.end())
            return found->second;
        sqlite3_stmt *stmt = nullptr;
        // PERSISTENT tells SQLite the statement will be kept and reused many times.
        const int rc = sqlite3_prepare_v3(m_db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
        if (rc != SQLITE_OK)
            fail(m_db, rc, "cannot prepare a statement");
        m_statements.emplace(sql, stmt);
        return stmt;
    }

    // Runs a statement without parameters to its end (PRAGMAs, BEGIN, COMMIT).
    void run(const char *sql);

    // Runs a script of several statements (the schema migrations).
    void runScript(const char *script)
    {
        // tail advances past each statement as it is prepared; the script ends at its terminating
        // NUL.
        const char *tail = script;
        while (tail && *tail) {
            sqlite3_stmt *stmt = nullptr;
            int rc = sqlite3_prepare_v2(m_db, tail, -1, &stmt, &tail);
            if (rc != SQLITE_OK)
                fail(m_db, rc, "cannot prepare the schema");
            // prepare leaves stmt null for a stretch that holds only whitespace or comments; tail
            // has still moved on, so the loop does not spin.
            if (!stmt)
                continue; // white space or a comment
            // Steps each statement to its end, discarding any rows it yields.
            while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
            }
            // Finalized before the result is checked, so a failing step leaves no statement
            // behind.
            sqlite3_finalize(stmt);
            if (rc != SQLITE_DONE)
                fail(m_db, rc, "cannot migrate the schema");
        }
    }

private:
    sqlite3 *m_db = nullptr;
    // Owns every statement prepared here. Keys are compared as pointers, not as text.
    std::unordered_map<const char *, sqlite3_stmt *> m_statements;
};

namespace {

// A use of a cached statement: binds, steps, and resets it on the way out.
class Query {
public:
    // Borrows the connection's cached statement, preparing it if needed; the Query itself owns
    // nothing.
    Query(SqliteConnection &connection, const char *sql)
        : m_db(connection.handle()), m_stmt(connection.statement(sql))
    {
    }
    // Resetting and clearing on the way out lets the next Query on the same SQL start at the first
    // row. Without the clear, a parameter left unbound would keep the previous caller's value.
    ~Query()
    {
        sqlite3_reset(m_stmt);
        sqlite3_clear_bindings(m_stmt);
    }
    Query(const Query &) = delete;
    Query &operator=(const Query &) = delete;

    // Each bind checks its result and returns *this, so binds can be chained; a failure throws
    // through fail.
    Query &bind(int index, std::int64_t value)
    {
        check(sqlite3_bind_int64(m_stmt, index, value));
        return *this;
    }
    // int and bool widen to int64, so a bool is stored as 0 or 1, which readItem reads back with
    // != 0.
    Query &bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
    Query &bind(int index, bool value) { return bind(index, static_cast<std::int64_t>(value)); }
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view's source may go away right after
    // the call.
    Query &bind(int index, std::string_view text)
    {
        check(sqlite3_bind_text(m_stmt, index, text.data(), static_cast<int>(text.size()),
                                SQLITE_TRANSIENT));
        return *this;
    }
    Query &bind(int index, const std::string &text) { return bind(index, std::string_view(text)); }
    Query &bind(int index, const char *text) { return bind(index, std::string_view(text)); }
    // Binds as a BLOB rather than TEXT. SQLite never compares a TEXT value equal to a BLOB, so
    // token hashes must be bound this way both when stored and when looked up.
    Query &bindBlob(int index, std::string_view bytes)
    {
        check(sqlite3_bind_blob(m_stmt, index, bytes.data(), static_cast<int>(bytes.size()),
                                SQLITE_TRANSIENT));
        return *this;
    }
    // An empty optional binds NULL; otherwise the contained value goes through the matching
    // overload.
    template <typename T>
    Query &bind(int index, const std::optional<T> &value)
    {
        if (value)
            return bind(index, *value);
        check(sqlite3_bind_null(m_stmt, index));
        return *this;
    }

    // Steps once: true while there is a row.
    bool next()
    {
        // Any result other than a row or done throws, busy ones as StorageBusy.
        const int rc = sqlite3_step(m_stmt);
        if (rc == SQLITE_ROW)
            return true;
        if (rc == SQLITE_DONE)
            return false;
        fail(m_db, rc, "statement failed");
    }

    // Steps to completion and ignores rows. It serves plain writes, and also finishes RETURNING
    // statements whose first row has already been read.
    void run()
    {
        while (next()) {
        }
    }

    // The column getters read the current row, so they are valid only after next() returned true.
    std::int64_t integer(int column) const { return sqlite3_column_int64(m_stmt, column); }
    bool isNull(int column) const { return sqlite3_column_type(m_stmt, column) == SQLITE_NULL; }
    std::string text(int column) const
    {
        // column_text is called before column_bytes, so the byte count is that of the text form; a
        // NULL gives an empty string.
        const auto *data = reinterpret_cast<const char *>(sqlite3_column_text(m_stmt, column));
        const int size = sqlite3_column_bytes(m_stmt, column);
        return data ? std::string(data, static_cast<std::size_t>(size)) : std::string();
    }
    // Works like text but keeps the raw bytes of a BLOB column.
    std::string blob(int column) const
    {
        const auto *data = static_cast<const char *>(sqlite3_column_blob(m_stmt, column));
        const int size = sqlite3_column_bytes(m_stmt, column);
        return data ? std::string(data, static_cast<std::size_t>(size)) : std::string();
    }
    // Checks the stored type, so a NULL is told apart from an empty string or a zero.
    std::optional<std::string> optionalText(int column) const
    {
        if (isNull(column))
            return std::nullopt;
        return text(column);
    }
    std::optional<std::int64_t> optionalInteger(int column) const
    {
        if (isNull(column))
            return std::nullopt;
        return integer(column);
    }

private:
    void check(int rc)
    {
        if (rc != SQLITE_OK)
            fail(m_db, rc, "cannot bind a parameter");
    }

    sqlite3 *m_db;
    sqlite3_stmt *m_stmt;
};

// `at` lets the list columns start mid-row. The callers here pass 0 and read the role that follows
// at column 5.
ListRow readList(const Query &q, int at = 0)
{
    return ListRow{q.integer(at), q.text(at + 1), q.integer(at + 2), q.integer(at + 3),
                   q.integer(at + 4)};
}

// Indices follow KG_ITEM_COLUMNS; checked is true for any non-zero value.
ItemRow readItem(const Query &q)
{
    ItemRow item;
    item.id = q.integer(0);
    item.listId = q.integer(1);
    item.name = q.text(2);
    item.notes = q.optionalText(3);
    item.checked = q.integer(4) != 0;
    item.version = q.integer(5);
    item.checkedAt = q.optionalInteger(6);
    item.updatedAt = q.integer(7);
    item.storeId = q.optionalInteger(8);
    item.sectionId = q.optionalInteger(9);
    item.changeSeq = q.integer(10);
    item.clientId = q.optionalText(11);
    item.createdIn = q.integer(12);
    return item;
}

StoreRow readStore(const Query &q)
{
    return StoreRow{q.integer(0), q.integer(1), q.text(2),
                    q.integer(3), q.integer(4), q.optionalText(5)};
}

SectionRow readSection(const Query &q)
{
    return SectionRow{q.integer(0), q.integer(1), q.integer(2),      q.text(3),
                      q.integer(4), q.integer(5), q.optionalText(6)};
}

// Expects id, email, display_name and password_hash in that order, as the user SELECTs produce
// them; name and hash may be NULL.
UserRow readUser(const Query &q)
{
    return UserRow{q.integer(0), q.text(1), q.optionalText(2), q.optionalText(3)};
}

// Steps the query to its end and turns each row into a Row through `reader`; no rows give an empty
// vector.
template <typename Row, typename Reader>
std::vector<Row> readAll(Query &q, Reader reader)
{
    std::vector<Row> rows;
    while (q.next())
        rows.push_back(reader(q));
    return rows;
}

// The StorageTx that a read or write hands to its work function. It exists only inside
// inTransaction, between BEGIN and COMMIT.
class SqliteTx final : public StorageTx {
public:
    // `writable` is true only for transactions on the writer connection, as chosen by write().
    SqliteTx(SqliteConnection &connection, bool writable)
        : c(connection), m_writable(writable)
    {
    }

    // In a write that has already taken a sequence, this returns that sequence, so the transaction
    // sees its own number. Otherwise it reads the counter's current value without raising it.
    std::int64_t changeCounter() override
    {
        if (m_seq)
            return *m_seq;
        Query q(c, "SELECT value FROM counter WHERE id = 1");
        q.next();
        return q.integer(0);
    }

    // Takes the next number from the counter once per transaction and returns the same number
    // afterwards, so every change of one write shares a sequence. Example: with the counter at 41,
    // the first call stores and returns 42 and later calls return 42; a rollback puts the counter
    // back to 41.
    std::int64_t changeSeq() override
    {
        if (!m_writable)
            throw std::logic_error("a read transaction cannot make changes");
        if (!m_seq) {
            // RETURNING yields the raised value from the same statement; run() after reading the
            // row steps the statement to its end.
            Query q(c, "UPDATE counter SET value = value + 1 WHERE id = 1 RETURNING value");
            if (!q.next())
                throw std::runtime_error("the change counter is missing");
            m_seq = q.integer(0);
            q.run();
        }
        return *m_seq;
    }

    // Accounts.

    std::optional<UserRow> userById(std::int64_t id) override
    {
        Query q(c, "SELECT id, email, display_name, password_hash FROM users WHERE id = ?1");
        q.bind(1, id);
        if (!q.next())
            return std::nullopt;
        return readUser(q);
    }

    // email_key is UNIQUE, so at most one user matches.
    std::optional<UserRow> userByEmailKey(const std::string &key) override
    {
        Query q(c,
                "SELECT id, email, display_name, password_hash FROM users WHERE email_key = ?1");
        q.bind(1, key);
        if (!q.next())
            return std::nullopt;
        return readUser(q);
    }

    // Returns the new id through RETURNING; an email_key that is already taken violates the UNIQUE
    // constraint and throws.
    std::int64_t insertUser(const std::string &email, const std::string &key,
                            const std::optional<std::string> &passwordHash,
                            Micros createdAt) override
    {
        Query q(c, "INSERT INTO users (email, email_key, password_hash, created_at) "
                   "VALUES (?1, ?2, ?3, ?4) RETURNING id");
        q.bind(1, email).bind(2, key).bind(3, passwordHash).bind(4, createdAt);
        q.next();
        const std::int64_t id = q.integer(0);
        q.run();
        return id;
    }

    void setPasswordHash(std::int64_t userId, const std::string &hash) override
    {
        Query q(c, "UPDATE users SET password_hash = ?2 WHERE id = ?1");
        q.bind(1, userId).bind(2, hash).run();
    }

    // Tokens.

    void insertToken(const std::string &hash, std::int64_t userId, Micros createdAt) override
    {
        // The hash is bound as a BLOB to match the BLOB key. Deleting a user takes their tokens
        // along through ON DELETE CASCADE.
        Query q(c, "INSERT INTO tokens (token_hash, user_id, created_at) VALUES (?1, ?2, ?3)");
        q.bindBlob(1, hash).bind(2, userId).bind(3, createdAt).run();
    }

    std::optional<std::pair<std::string, std::int64_t>>
    tokenByHash(const std::string &hash) override
    {
        // Returns the stored hash with its user, or nothing when no token matches.
        Query q(c, "SELECT token_hash, user_id FROM tokens WHERE token_hash = ?1");
        q.bindBlob(1, hash);
        if (!q.next())
            return std::nullopt;
        return std::make_pair(q.blob(0), q.integer(1));
    }

    void deleteToken(const std::string &hash) override
    {
        Query q(c, "DELETE FROM tokens WHERE token_hash = ?1");
        q.bindBlob(1, hash).run();
    }

    // Failed sign-ins.

    int loginFailuresSince(const std::string &key, Micros since) override
    {
        // Counts one key's failures at or after `since`, served by the (email_key, at) index.
        Query q(c, "SELECT count(*) FROM login_failures WHERE email_key = ?1 AND at >= ?2");
        q.bind(1, key).bind(2, since);
        q.next();
        return static_cast<int>(q.integer(0));
    }

    void addLoginFailure(const std::string &key, Micros at) override
    {
        Query q(c, "INSERT INTO login_failures (email_key, at) VALUES (?1, ?2)");
        q.bind(1, key).bind(2, at).run();
    }

    void clearLoginFailures(const std::string &key) override
    {
        // Drops every failure of the key, whatever its age.
        Query q(c, "DELETE FROM login_failures WHERE email_key = ?1");
        q.bind(1, key).run();
    }

    void pruneLoginFailures(Micros before) override
    {
        // Drops failures strictly older than `before`, for all keys.
        Query q(c, "DELETE FROM login_failures WHERE at < ?1");
        q.bind(1, before).run();
    }

    // Lists and members.

    std::optional<ListRow> list(std::int64_t id) override
    {
        Query q(c, "SELECT " KG_LIST_COLUMNS " FROM lists l WHERE l.id = ?1");
        q.bind(1, id);
        if (!q.next())
            return std::nullopt;
        return readList(q);
    }

    std::optional<std::string> roleOf(std::int64_t listId, std::int64_t userId) override
    {
        // Returns the member's role, or nothing when the user is not a member of the list.
        Query q(c, "SELECT role FROM members WHERE list_id = ?1 AND user_id = ?2");
        q.bind(1, listId).bind(2, userId);
        if (!q.next())
            return std::nullopt;
        return q.text(0);
    }

    std::vector<ListView> listsOf(std::int64_t userId) override
    {
        // Every list the user belongs to, with their role on it, in id order.
        Query q(c, "SELECT " KG_LIST_COLUMNS ", m.role FROM members m "
                   "JOIN lists l ON l.id = m.list_id WHERE m.user_id = ?1 ORDER BY l.id");
        q.bind(1, userId);
        return readAll<ListView>(q, [](const Query &r) { return ListView{readList(r), r.text(5)}; });
    }

    int ownedListCount(std::int64_t userId) override
    {
        // Counts only lists the user owns, not lists they merely belong to.
        Query q(c, "SELECT count(*) FROM lists WHERE owner_id = ?1");
        q.bind(1, userId);
        q.next();
        return static_cast<int>(q.integer(0));
    }

    std::int64_t insertList(const std::string &name, std::int64_t ownerId,
                            std::int64_t seq) override
    {
        // A new list starts at version 1 and is stamped with the given change sequence.
        Query q(c, "INSERT INTO lists (name, owner_id, version, change_seq) "
                   "VALUES (?1, ?2, 1, ?3) RETURNING id");
        q.bind(1, name).bind(2, ownerId).bind(3, seq);
        q.next();
        const std::int64_t id = q.integer(0);
        q.run();
        return id;
    }

    void updateList(const ListRow &list) override
    {
        // Writes name, version and change_seq from the caller's row; the owner is not changed
        // here.
        Query q(c, "UPDATE lists SET name = ?2, version = ?3, change_seq = ?4 WHERE id = ?1");
        q.bind(1, list.id).bind(2, list.name).bind(3, list.version).bind(4, list.changeSeq).run();
    }

    void deleteList(std::int64_t id) override
    {
        // Children first, so that no reference between them is ever left dangling.
        static const char *const statements[] = {
            "DELETE FROM items WHERE list_id = ?1",
            "DELETE FROM sections WHERE list_id = ?1",
            "DELETE FROM stores WHERE list_id = ?1",
            "DELETE FROM members WHERE list_id = ?1",
            "DELETE FROM removals WHERE list_id = ?1 AND kind <> 'list'",
            "DELETE FROM lists WHERE id = ?1",
        };
        // The array holds static literals, so each statement is prepared once and then reused.
        // Removals of kind 'list' survive, so removalsFor can still report the list itself.
        for (const char *sql : statements) {
            Query q(c, sql);
            q.bind(1, id).run();
        }
    }

    std::vector<MemberRow> members(std::int64_t listId) override
    {
        // The owner comes first, because role = 'owner' evaluates to 1 and sorts descending; the
        // others follow by rowid.
        Query q(c, "SELECT u.id, u.email, u.display_name, m.role, m.added_seq FROM members m "
                   "JOIN users u ON u.id = m.user_id WHERE m.list_id = ?1 "
                   "ORDER BY m.role = 'owner' DESC, m.rowid");
        q.bind(1, listId);
        return readAll<MemberRow>(q, [](const Query &r) {
            return MemberRow{r.integer(0), r.text(1), r.optionalText(2), r.text(3), r.integer(4)};
        });
    }

    void insertMember(std::int64_t listId, std::int64_t userId, const std::string &role,
                      std::int64_t seq) override
    {
        // added_seq records the change sequence of the join, which the feed uses to send a newly
        // added member the whole list. The (list_id, user_id) key rejects a second row for the
        // same pair.
        Query q(c, "INSERT INTO members (list_id, user_id, role, added_seq) VALUES (?1, ?2, ?3, ?4)");
        q.bind(1, listId).bind(2, userId).bind(3, role).bind(4, seq).run();
    }

    void deleteMember(std::int64_t listId, std::int64_t userId) override
    {
        Query q(c, "DELETE FROM members WHERE list_id = ?1 AND user_id = ?2");
        q.bind(1, listId).bind(2, userId).run();
    }

    // Items.

    std::optional<ItemRow> item(std::int64_t id) override
    {
        Query q(c, "SELECT " KG_ITEM_COLUMNS " FROM items i WHERE i.id = ?1");
        q.bind(1, id);
        if (!q.next())
            return std::nullopt;
        return readItem(q);
    }

    // Matches on created_in, which updateItem never changes, so a retried add with the same client
    // id finds the item even after it has moved to another list.
    std::optional<ItemRow> itemByClientId(std::int64_t createdIn,
                                          const std::string &clientId) override
    {
        Query q(c, "SELECT " KG_ITEM_COLUMNS
                   " FROM items i WHERE i.created_in = ?1 AND i.client_id = ?2");
        q.bind(1, createdIn).bind(2, clientId);
        if (!q.next())
            return std::nullopt;
        return readItem(q);
    }

    std::vector<ItemRow> items(std::int64_t listId) override
    {
        Query q(c, "SELECT " KG_ITEM_COLUMNS " FROM items i WHERE i.list_id = ?1 ORDER BY i.id");
        q.bind(1, listId);
        return readAll<ItemRow>(q, readItem);
    }

    std::vector<ItemRow> itemsInStore(std::int64_t storeId) override
    {
        Query q(c, "SELECT " KG_ITEM_COLUMNS " FROM items i WHERE i.store_id = ?1 ORDER BY i.id");
        q.bind(1, storeId);
        return readAll<ItemRow>(q, readItem);
    }

    // The caller fills in version, change_seq and created_in, and the id comes back through
    // RETURNING. A second item with the same client id and the same created_in breaks the unique
    // index and throws.
    std::int64_t insertItem(const ItemRow &item) override
    {
        Query q(c, "INSERT INTO items (list_id, name, notes, checked, version, checked_at, "
                   "updated_at, store_id, section_id, change_seq, client_id, created_in) "
                   "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12) RETURNING id");
        q.bind(1, item.listId)
            .bind(2, item.name)
            .bind(3, item.notes)
            .bind(4, item.checked)
            .bind(5, item.version)
            .bind(6, item.checkedAt)
            .bind(7, item.updatedAt)
            .bind(8, item.storeId)
            .bind(9, item.sectionId)
            .bind(10, item.changeSeq)
            .bind(11, item.clientId)
            .bind(12, item.createdIn);
        q.next();
        const std::int64_t id = q.integer(0);
        q.run();
        return id;
    }

    void updateItem(const ItemRow &item) override
    {
        // Moves the item by writing list_id, but client_id and created_in keep the values they
        // were inserted with.
        Query q(c, "UPDATE items SET list_id = ?2, name = ?3, notes = ?4, checked = ?5, "
                   "version = ?6, checked_at = ?7, updated_at = ?8, store_id = ?9, "
                   "section_id = ?10, change_seq = ?11 WHERE id = ?1");
        q.bind(1, item.id)
            .bind(2, item.listId)
            .bind(3, item.name)
            .bind(4, item.notes)
            .bind(5, item.checked)
            .bind(6, item.version)
            .bind(7, item.checkedAt)
            .bind(8, item.updatedAt)
            .bind(9, item.storeId)
            .bind(10, item.sectionId)
            .bind(11, item.changeSeq)
            .run();
    }

    void deleteItem(std::int64_t id) override
    {
        Query q(c, "DELETE FROM items WHERE id = ?1");
        q.bind(1, id).run();
    }

    // Stores.

    std::optional<StoreRow> store(std::int64_t id) override
    {
        Query q(c, "SELECT " KG_STORE_COLUMNS " FROM stores s WHERE s.id = ?1");
        q.bind(1, id);
        if (!q.next())
            return std::nullopt;
        return readStore(q);
    }

    // Among non-NULL values, client_id is unique per list, so at most one store matches.
    std::optional<StoreRow> storeByClientId(std::int64_t listId,
                                            const std::string &clientId) override
    {
        Query q(c, "SELECT " KG_STORE_COLUMNS
                   " FROM stores s WHERE s.list_id = ?1 AND s.client_id = ?2");
        q.bind(1, listId).bind(2, clientId);
        if (!q.next())
            return std::nullopt;
        return readStore(q);
    }

    std::vector<StoreRow> stores(std::int64_t listId) override
    {
        Query q(c, "SELECT " KG_STORE_COLUMNS " FROM stores s WHERE s.list_id = ?1 ORDER BY s.id");
        q.bind(1, listId);
        return readAll<StoreRow>(q, readStore);
    }

    int storeCount(std::int64_t listId) override
    {
        Query q(c, "SELECT count(*) FROM stores WHERE list_id = ?1");
        q.bind(1, listId);
        q.next();
        return static_cast<int>(q.integer(0));
    }

    std::int64_t insertStore(const StoreRow &store) override
    {
        // Returns the new id; a client id repeated within the same list breaks stores_by_client_id
        // and throws.
        Query q(c, "INSERT INTO stores (list_id, name, version, change_seq, client_id) "
                   "VALUES (?1, ?2, ?3, ?4, ?5) RETURNING id");
        q.bind(1, store.listId)
            .bind(2, store.name)
            .bind(3, store.version)
            .bind(4, store.changeSeq)
            .bind(5, store.clientId);
        q.next();
        const std::int64_t id = q.integer(0);
        q.run();
        return id;
    }

    void updateStore(const StoreRow &store) override
    {
        Query q(c, "UPDATE stores SET name = ?2, version = ?3, change_seq = ?4 WHERE id = ?1");
        q.bind(1, store.id).bind(2, store.name).bind(3, store.version).bind(4, store.changeSeq).run();
    }

    // The store's sections go with it through their ON DELETE CASCADE. items.store_id and
    // items.section_id have no such action, so with foreign keys on, the delete fails while any
    // item still points at the store or at one of its sections.
    void deleteStore(std::int64_t id) override
    {
        Query q(c, "DELETE FROM stores WHERE id = ?1");
        q.bind(1, id).run();
    }

    // Sections.

    std::optional<SectionRow> section(std::int64_t id) override
    {
        Query q(c, "SELECT " KG_SECTION_COLUMNS " FROM sections x WHERE x.id = ?1");
        q.bind(1, id);
        if (!q.next())
            return std::nullopt;
        return readSection(q);
    }

    std::optional<SectionRow> sectionByClientId(std::int64_t listId,
                                                const std::string &clientId) override
    {
        Query q(c, "SELECT " KG_SECTION_COLUMNS
                   " FROM sections x WHERE x.list_id = ?1 AND x.client_id = ?2");
        q.bind(1, listId).bind(2, clientId);
        if (!q.next())
            return std::nullopt;
        return readSection(q);
    }

    std::vector<SectionRow> sections(std::int64_t listId) override
    {
        Query q(c, "SELECT " KG_SECTION_COLUMNS
                   " FROM sections x WHERE x.list_id = ?1 ORDER BY x.id");
        q.bind(1, listId);
        return readAll<SectionRow>(q, readSection);
    }

    std::vector<SectionRow> sectionsOfStore(std::int64_t storeId) override
    {
        Query q(c, "SELECT " KG_SECTION_COLUMNS
                   " FROM sections x WHERE x.store_id = ?1 ORDER BY x.id");
        q.bind(1, storeId);
        return readAll<SectionRow>(q, readSection);
    }

    std::int64_t insertSection(const SectionRow &section) override
    {
        Query q(c, "INSERT INTO sections (list_id, store_id, name, version, change_seq, client_id) "
                   "VALUES (?1, ?2, ?3, ?4, ?5, ?6) RETURNING id");
        q.bind(1, section.listId)
            .bind(2, section.storeId)
            .bind(3, section.name)
            .bind(4, section.version)
            .bind(5, section.changeSeq)
            .bind(6, section.clientId);
        q.next();
        const std::int64_t id = q.integer(0);
        q.run();
        return id;
    }

    void updateSection(const SectionRow &section) override
    {
        Query q(c, "UPDATE sections SET name = ?2, version = ?3, change_seq = ?4 WHERE id = ?1");
        q.bind(1, section.id)
            .bind(2, section.name)
            .bind(3, section.version)
            .bind(4, section.changeSeq)
            .run();
    }

    // With foreign keys on, this fails while an item still refers to the section.
    void deleteSection(std::int64_t id) override
    {
        Query q(c, "DELETE FROM sections WHERE id = ?1");
        q.bind(1, id).run();
    }

    // Kept removals.

    void insertRemoval(const Removal &removal, std::optional<std::int64_t> userId,
                       Micros at) override
    {
        // userId is stored for list removals, which removalsFor matches by user rather than by
        // membership.
        Query q(c, "INSERT INTO removals (seq, kind, entity_id, list_id, user_id, at) "
                   "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
        q.bind(1, removal.seq)
            .bind(2, removal.kind)
            .bind(3, removal.id)
            .bind(4, removal.listId)
            .bind(5, userId)
            .bind(6, at)
            .run();
    }

    // Gathers the removals after `after` that this user may see. A list removal counts only when
    // it names the user and they are not a member of that list again. Other kinds count only
    // inside lists the user belongs to now, and an item removal is dropped when that item id sits
    // in the same list again. Ties in seq keep insertion order through rowid.
    std::vector<Removal> removalsFor(std::int64_t userId, std::int64_t after) override
    {
        Query q(c,
                "SELECT r.kind, r.entity_id, r.list_id, r.seq FROM removals r "
                "WHERE r.seq > ?2 AND ("
                "  (r.kind = 'list' AND r.user_id = ?1 AND NOT EXISTS ("
                "     SELECT 1 FROM members m WHERE m.list_id = r.entity_id AND m.user_id = ?1))"
                "  OR (r.kind <> 'list'"
                "      AND r.list_id IN (SELECT m.list_id FROM members m WHERE m.user_id = ?1)"
                "      AND NOT (r.kind = 'item' AND EXISTS ("
                "          SELECT 1 FROM items i WHERE i.id = r.entity_id AND i.list_id = r.list_id))))"
                " ORDER BY r.seq, r.rowid");
        q.bind(1, userId).bind(2, after);
        return readAll<Removal>(q, [](const Query &r) {
            Removal removal{r.text(0), r.integer(1), r.optionalInteger(2), r.integer(3)};
            // List removals report no list id, whatever the row holds.
            if (removal.kind == "list")
                removal.listId.reset();
            return removal;
        });
    }

    // The highest removal seq that has been pruned. Clients whose version lies before it have
    // missed removals that are no longer stored.
    std::int64_t removalsKeptAfter() override
    {
        Query q(c, "SELECT removals_kept_after FROM counter WHERE id = 1");
        q.next();
        return q.integer(0);
    }

    // Deletes all removals up to the newest seq among those older than `before`, then raises the
    // floor to that seq. Example: removals at seq 5 and 7 before the cutoff and seq 9 after it
    // give newest 7, so 5 and 7 go, 9 stays, and the floor becomes max(old floor, 7).
    void pruneRemovals(Micros before) override
    {
        std::optional<std::int64_t> newest;
        {
            // max() over no rows still yields one row holding NULL, which optionalInteger turns
            // into nothing, so an empty result returns early.
            Query q(c, "SELECT max(seq) FROM removals WHERE at < ?1");
            q.bind(1, before);
            if (q.next())
                newest = q.optionalInteger(0);
        }
        if (!newest)
            return;
        // Deleting by seq rather than by time leaves exactly the removals above the floor.
        Query del(c, "DELETE FROM removals WHERE seq <= ?1");
        del.bind(1, *newest).run();
        // max keeps the floor from ever moving back.
        Query floor(c, "UPDATE counter SET removals_kept_after = max(removals_kept_after, ?1) "
                       "WHERE id = 1");
        floor.bind(1, *newest).run();
    }

    // The change feed.

    std::vector<ListView> listsChangedFor(std::int64_t userId, std::int64_t after) override
    {
        // A list is sent when it changed after `after` or when the user joined after that point,
        // so a new member also gets lists that have not changed in a while.
        Query q(c, "SELECT " KG_LIST_COLUMNS ", m.role FROM members m "
                   "JOIN lists l ON l.id = m.list_id "
                   "WHERE m.user_id = ?1 AND (l.change_seq > ?2 OR m.added_seq > ?2) "
                   "ORDER BY l.id");
        q.bind(1, userId).bind(2, after);
        return readAll<ListView>(q, [](const Query &r) { return ListView{readList(r), r.text(5)}; });
    }

    std::vector<ItemRow> itemsChangedFor(std::int64_t userId, std::int64_t after) override
    {
        // Lists joined after `after` give all their items; the others only
        // those changed since, found through the (list, change) index.
        Query q(c, "SELECT " KG_ITEM_COLUMNS " FROM members m "
                   "JOIN items i ON i.list_id = m.list_id "
                   "WHERE m.user_id = ?1 AND m.added_seq > ?2 "
                   "UNION ALL "
                   "SELECT " KG_ITEM_COLUMNS " FROM members m "
                   "JOIN items i ON i.list_id = m.list_id AND i.change_seq > ?2 "
                   "WHERE m.user_id = ?1 AND m.added_seq <= ?2");
        // The two halves split on added_seq, so no item appears twice. There is no ORDER BY, so
        // rows come in whatever order SQLite produces.
        q.bind(1, userId).bind(2, after);
        return readAll<ItemRow>(q, readItem);
    }

    std::vector<StoreRow> storesChangedFor(std::int64_t userId, std::int64_t after) override
    {
        // Same rule as for lists: changed since `after`, or in a list the user joined since then.
        Query q(c, "SELECT " KG_STORE_COLUMNS " FROM members m "
                   "JOIN stores s ON s.list_id = m.list_id "
                   "WHERE m.user_id = ?1 AND (s.change_seq > ?2 OR m.added_seq > ?2) "
                   "ORDER BY s.id");
        q.bind(1, userId).bind(2, after);
        return readAll<StoreRow>(q, readStore);
    }

    std::vector<SectionRow> sectionsChangedFor(std::int64_t userId, std::int64_t after) override
    {
        Query q(c, "SELECT " KG_SECTION_COLUMNS " FROM members m "
                   "JOIN sections x ON x.list_id = m.list_id "
                   "WHERE m.user_id = ?1 AND (x.change_seq > ?2 OR m.added_seq > ?2) "
                   "ORDER BY x.id");
        q.bind(1, userId).bind(2, after);
        return readAll<SectionRow>(q, readSection);
    }

private:
    // The connection belongs to the caller; the transaction must not outlive it.
    SqliteConnection &c;
    bool m_writable;
    // The sequence taken by changeSeq, empty until the transaction's first change.
    std::optional<std::int64_t> m_seq;
};

// Runs `work` between BEGIN and COMMIT; rolls back when anything fails.
void inTransaction(SqliteConnection &connection, const char *begin, bool writable,
                   const std::function<void(StorageTx &)> &work)
{
    // BEGIN runs outside the try: if it fails, no transaction was opened and there is nothing to
    // roll back.
    connection.run(begin);
    try {
        // The tx exists only inside the try, so it cannot be used after COMMIT or ROLLBACK.
        SqliteTx tx(connection, writable);
        work(tx);
        // A failed COMMIT, such as a busy one, also lands in the catch and is rolled back.
        connection.run("COMMIT");
    } catch (...) {
        // Rolls back only while a transaction is still open. The ROLLBACK's own result is ignored,
        // so the original exception is the one that propagates.
        if (!sqlite3_get_autocommit(connection.handle()))
            sqlite3_exec(connection.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

} // namespace

// Goes through the statement cache, so sql must outlive the connection, as the literals passed
// here do.
void SqliteConnection::run(const char *sql)
{
    Query q(*this, sql);
    q.run();
}

// Delegates with default options.
SqliteStorage::SqliteStorage(std::string path) : SqliteStorage(std::move(path), Options{}) {}

SqliteStorage::SqliteStorage(std::string path, Options options)
    : m_path(std::move(path)), m_options(options)
{
    // The writer opens and migrates before any reader exists, so readers always see the current
    // schema; a failed migration makes construction throw.
    m_writer = openConnection(false);
    migrate();
}

SqliteStorage::~SqliteStorage() = default;

// Each call opens a fresh connection with the stored options: the writer passes false, pooled
// readers pass true.
std::unique_ptr<SqliteConnection> SqliteStorage::openConnection(bool reader) const
{
    return std::make_unique<SqliteConnection>(m_path, m_options, reader);
}

// The version this build migrates to, independent of any database.
int SqliteStorage::schemaVersion()
{
    return kSchemaVersion;
}

int SqliteStorage::databaseVersion()
{
    // Uses the writer connection, so it takes the write mutex to keep each connection to one
    // thread at a time.
    std::lock_guard lock(m_writeMutex);
    Query q(*m_writer, "PRAGMA user_version");
    q.next();
    return static_cast<int>(q.integer(0));
}

void SqliteStorage::migrate()
{
    std::lock_guard lock(m_writeMutex);
    SqliteConnection &c = *m_writer;
    // IMMEDIATE takes the write lock at once, so a second process opening the same file waits or
    // gets busy instead of migrating at the same time.
    c.run("BEGIN IMMEDIATE");
    try {
        int version = 0;
        {
            Query q(c, "PRAGMA user_version");
            q.next();
            version = static_cast<int>(q.integer(0));
        }
        // A database with a newer schema than this code knows is refused, not touched.
        if (version > kSchemaVersion) {
            throw std::runtime_error("the database " + m_path + " has schema version "
                                     + std::to_string(version)
                                     + ", newer than this server knows ("
                                     + std::to_string(kSchemaVersion) + ")");
        }
        // Runs each missing step in order inside this one transaction, so all steps commit
        // together or none do; a database at 0 runs entry 0.
        for (; version < kSchemaVersion; ++version)
            c.runScript(kMigrations[version]);
        // PRAGMA takes no parameters; the value is our own constant.
        const std::string setVersion = "PRAGMA user_version = " + std::to_string(kSchemaVersion);
        // runScript prepares and finalizes on its own, which keeps this temporary string's address
        // out of the statement cache.
        c.runScript(setVersion.c_str());
        c.run("COMMIT");
    } catch (...) {
        if (!sqlite3_get_autocommit(c.handle()))
            sqlite3_exec(c.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

// A read borrows a query-only connection from the pool, or opens a new one when the pool is empty,
// so reads run side by side without the write mutex.
void SqliteStorage::read(const std::function<void(StorageTx &)> &work)
{
    std::unique_ptr<SqliteConnection> connection;
    {
        std::lock_guard lock(m_poolMutex);
        // The pool lock is held only while taking a connection, never during the work.
        if (!m_readers.empty()) {
            connection = std::move(m_readers.back());
            m_readers.pop_back();
        }
    }
    if (!connection)
        connection = openConnection(true);
    // Back to the pool also when `work` refused the request (404 and the
    // like are exceptions): the transaction was rolled back, the connection
    // is fine. One whose rollback failed is dropped.
    auto giveBack = [this, &connection] {
        // A transaction still open here means the rollback failed. Returning early leaves the
        // connection to be destroyed with the unique_ptr when read ends.
        if (!sqlite3_get_autocommit(connection->handle()))
            return;
        std::lock_guard lock(m_poolMutex);
        m_readers.push_back(std::move(connection));
    };
    try {
        // A plain BEGIN takes no lock up front; under WAL, the read sees one snapshot from its
        // first read until COMMIT.
        inTransaction(*connection, "BEGIN", false, work);
    } catch (...) {
        giveBack();
        throw;
    }
    giveBack();
}

void SqliteStorage::write(const std::function<void(StorageTx &)> &work)
{
    // All writes share the single writer connection one at a time. BEGIN IMMEDIATE takes the
    // database write lock up front, so contention surfaces as StorageBusy before the work starts
    // rather than partway through.
    std::lock_guard lock(m_writeMutex);
    inTransaction(*m_writer, "BEGIN IMMEDIATE", true, work);
}

} // namespace kg::server

#pragma once

// Small owners and helpers around SQLite's C interface, shared by the hive's parts.

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <memory>
#include <sqlite3.h>

namespace varnhold::sqlite {

struct ConnectionCloser {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Connection = std::unique_ptr<sqlite3, ConnectionCloser>;

struct StatementFinalizer {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// A statement kept prepared for the connection's life; nullptr when SQLite refused it.
Statement prepare(sqlite3* db, const char* sql);

// An empty in-memory database.
Connection openMemory();

// A text column's UTF-8 as the text it stores, a leading byte order mark kept.
QString textOfUtf8(QByteArrayView bytes);

// Ends one use of a prepared statement: resets it and drops its bindings, so the bound
// buffers may go and the statement holds no read transaction open.
class Use {
public:
    explicit Use(sqlite3_stmt* statement) : statement_(statement) {}
    ~Use()
    {
        sqlite3_reset(statement_);
        sqlite3_clear_bindings(statement_);
    }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

    // Binds bytes that stay alive until this use ends.
    Use& bind(int index, const QByteArray& bytes);
    Use& bind(int index, sqlite3_int64 number)
    {
        sqlite3_bind_int64(statement_, index, number);
        return *this;
    }
    int step() { return sqlite3_step(statement_); }
    // A column's UTF-8 bytes as text, a leading byte order mark kept as a character.
    QString text(int column) const;
    QByteArrayView bytes(int column) const
    {
        const auto* bytes = static_cast<const char*>(sqlite3_column_blob(statement_, column));
        return QByteArrayView(bytes, sqlite3_column_bytes(statement_, column));
    }
    bool isNull(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }
    sqlite3_int64 number(int column) const { return sqlite3_column_int64(statement_, column); }

private:
    sqlite3_stmt* statement_;
};

// Runs a statement once that returns no rows; its step's result code.
int stepOnce(sqlite3_stmt* statement);

// One integer of a read-only pragma or query: SQLITE_OK, or the code of what failed.
int queryNumber(sqlite3* db, const char* sql, sqlite3_int64& out);

// The code of the last failure on `db`, never SQLITE_OK.
int lastError(sqlite3* db);

// What a result code means for the file, as a short phrase ("the disk is full").
QString describe(int rc);

} // namespace varnhold::sqlite

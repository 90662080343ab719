/*
 * Prepares and runs SQLite statements, turns their UTF-8 columns into Qt text and their result
 * codes into phrases. A Statement owns the prepared statement across many runs, while a Use covers
 * a single run and resets it at the end.
 */
#include "core/platform/Sqlite.h"

#include <QStringDecoder>
#include <cstring>

namespace varnhold::sqlite {

Statement prepare(sqlite3* db, const char* sql)
{
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr) !=
        SQLITE_OK) {
        sqlite3_finalize(statement);
        return nullptr;
    }
    return Statement(statement);
}

Connection openMemory()
{
    sqlite3* raw = nullptr;
    sqlite3_open_v2(":memory:", &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    return Connection(raw);
}

Use& Use::bind(int index, const QByteArray& bytes)
{
    // An empty array is bound as a zero-length blob, so SQLite sees an empty value and not NULL.
    if (bytes.isEmpty())
        sqlite3_bind_zeroblob(statement_, index, 0);
    else
        sqlite3_bind_blob(statement_, index, bytes.constData(), int(bytes.size()), SQLITE_STATIC);
    return *this;
}

QString textOfUtf8(QByteArrayView bytes)
{
    // QString::fromUtf8 drops a leading byte order mark, but a name may begin with U+FEFF.
    if (bytes.size() >= 3 && std::memcmp(bytes.data(), "\xEF\xBB\xBF", 3) == 0) {
        // With this flag the bytes EF BB BF 41 become two characters, U+FEFF and "A".
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless |
                                                         QStringDecoder::Flag::ConvertInitialBom);
        return decoder.decode(bytes);
    }
    return QString::fromUtf8(bytes);
}

QString Use::text(int column) const
{
    return textOfUtf8(bytes(column));
}

int stepOnce(sqlite3_stmt* statement)
{
    Use use(statement);
    return use.step();
}

int queryNumber(sqlite3* db, const char* sql, sqlite3_int64& out)
{
    Statement statement = prepare(db, sql);
    if (!statement)
        return lastError(db);
    // Declared after the statement and so destroyed before it: the reset must run before the
    // statement is finalized.
    Use use(statement.get());
    const int rc = use.step();
    // A query without a row ends in SQLITE_DONE, which names no failure, so SQLITE_ERROR stands in
    // for it. `out` keeps its old value.
    if (rc != SQLITE_ROW)
        return rc == SQLITE_DONE ? SQLITE_ERROR : rc;
    out = use.number(0);
    return SQLITE_OK;
}

int lastError(sqlite3* db)
{
    const int rc = sqlite3_extended_errcode(db);
    return rc == SQLITE_OK ? SQLITE_ERROR : rc;
}

QString describe(int rc)
{
    // The low byte of an extended code is its primary code: SQLITE_BUSY_SNAPSHOT, 517, gives 517 &
    // 255 = 5, SQLITE_BUSY.
    switch (rc & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return QStringLiteral("another program kept it busy for too long");
    case SQLITE_READONLY:
    case SQLITE_PERM:
        return QStringLiteral("the file is read-only");
    case SQLITE_FULL:
        return QStringLiteral("the disk is full");
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
        return QStringLiteral("the file is damaged");
    case SQLITE_CANTOPEN:
        return QStringLiteral("the file cannot be opened");
    case SQLITE_IOERR:
        return QStringLiteral("a read or write error occurred (%1)")
            .arg(QString::fromUtf8(sqlite3_errstr(rc)));
    default:
        return QString::fromUtf8(sqlite3_errstr(rc));
    }
}

} // namespace varnhold::sqlite

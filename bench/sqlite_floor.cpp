// sqlite_floor.cpp - the floor for bench/sqlite.pl: the same work through
// SQLite's C API with nothing in between.  Builds an in-memory table of N
// rows (integer, real, short text) with one prepared INSERT per row inside
// one transaction, then reads every row back, reading each column the way
// the driver does (sqlite3_column_value, its type, its value; text copied
// out).
//
//   g++ -O2 -o sqlite_floor sqlite_floor.cpp -lsqlite3
//   ./sqlite_floor ROWS REPS
//
// Prints "insert SECONDS" and "fetch SECONDS", each the best of REPS.  Text
// is bound SQLITE_STATIC from one reused buffer, as the driver binds it.
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

static void check(sqlite3 *db, int rc, const char *what)
{
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
        std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
        std::exit(1);
    }
}

static double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

static double insert_rows(sqlite3 *db, long rows)
{
    check(db, sqlite3_exec(db, "DROP TABLE IF EXISTS t; CREATE TABLE t (i INTEGER, r REAL, s TEXT)",
                           nullptr, nullptr, nullptr), "create");
    sqlite3_stmt *ins;
    check(db, sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?, ?, ?)", -1, &ins, nullptr), "prepare");
    const double start = now();
    check(db, sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), "begin");
    char text[32];
    for (long i = 0; i < rows; ++i) {
        const int len = std::snprintf(text, sizeof text, "row-%ld", i);
        sqlite3_bind_int64(ins, 1, i);
        sqlite3_bind_double(ins, 2, i * 0.5);
        sqlite3_bind_text(ins, 3, text, len, SQLITE_STATIC);   // text outlives the step
        check(db, sqlite3_step(ins), "insert");
        sqlite3_reset(ins);
    }
    check(db, sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), "commit");
    const double took = now() - start;
    sqlite3_finalize(ins);
    return took;
}

static double fetch_rows(sqlite3 *db, long expect)
{
    sqlite3_stmt *sel;
    check(db, sqlite3_prepare_v2(db, "SELECT i, r, s FROM t", -1, &sel, nullptr), "prepare");
    static char buffer[4096];
    long long isum = 0, bytes = 0;
    double rsum = 0;
    long rows = 0;
    const double start = now();
    while (sqlite3_step(sel) == SQLITE_ROW) {
        const int n = sqlite3_data_count(sel);
        for (int c = 0; c < n; ++c) {
            sqlite3_value *v = sqlite3_column_value(sel, c);
            switch (sqlite3_value_type(v)) {
            case SQLITE_INTEGER: isum += sqlite3_value_int64(v); break;
            case SQLITE_FLOAT:   rsum += sqlite3_value_double(v); break;
            case SQLITE_TEXT: {
                const unsigned char *p = sqlite3_value_text(v);
                const int len = sqlite3_value_bytes(v);
                std::memcpy(buffer, p, len < (int)sizeof buffer ? len : sizeof buffer);
                bytes += len;
                break;
            }
            default: break;
            }
        }
        ++rows;
    }
    const double took = now() - start;
    sqlite3_finalize(sel);
    if (rows != expect || isum < 0 || rsum < 0 || bytes <= 0)
        std::fprintf(stderr, "unexpected: %ld rows\n", rows);
    return took;
}

int main(int argc, char **argv)
{
    const long rows = argc > 1 ? std::atol(argv[1]) : 1000000;
    const int reps = argc > 2 ? std::atoi(argv[2]) : 3;
    sqlite3 *db;
    check(db, sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                              nullptr), "open");
    double best_insert = 1e9, best_fetch = 1e9;
    for (int r = 0; r < reps; ++r) {
        const double t = insert_rows(db, rows);
        if (t < best_insert)
            best_insert = t;
    }
    for (int r = 0; r < reps; ++r) {
        const double t = fetch_rows(db, rows);
        if (t < best_fetch)
            best_fetch = t;
    }
    std::printf("insert %.6f\nfetch %.6f\n", best_insert, best_fetch);
    sqlite3_close(db);
    return 0;
}

// floor.cpp - the floor of bench/peers/run.pl: each workload through
// SQLite's C API with nothing in between, on the same library the bindings
// use.  One workload per process, as every peer runs it.
//
//   floor build FILE ROWS              the table the read workloads use
//   floor CASE FILE ROWS COUNT         prints "CASE CPU_SECONDS WALL_SECONDS"
//
// Columns are read the way a binding must read them: each value's type,
// then its value, text copied out.
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

static sqlite3 *db;

static void check(int rc, const char *what)
{
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
        std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
        std::exit(1);
    }
}

static void exec(const char *sql)
{
    check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), sql);
}

static sqlite3_stmt *prepare(const char *sql)
{
    sqlite3_stmt *s;
    check(sqlite3_prepare_v2(db, sql, -1, &s, nullptr), sql);
    return s;
}

static double cpu_now()
{
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

static double wall_now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

static long long sink;

// Every column of the current row, as a binding would convert it.
static void read_row(sqlite3_stmt *s)
{
    static char buffer[256];
    const int n = sqlite3_data_count(s);
    for (int c = 0; c < n; ++c) {
        sqlite3_value *v = sqlite3_column_value(s, c);
        switch (sqlite3_value_type(v)) {
        case SQLITE_INTEGER: sink += sqlite3_value_int64(v); break;
        case SQLITE_FLOAT:   sink += (long long)sqlite3_value_double(v); break;
        case SQLITE_TEXT: {
            const unsigned char *p = sqlite3_value_text(v);
            const int len = sqlite3_value_bytes(v);
            std::memcpy(buffer, p, len < (int)sizeof buffer ? len : sizeof buffer);
            sink += len;
            break;
        }
        default: break;
        }
    }
}

static void insert_rows(long rows)
{
    sqlite3_stmt *ins = prepare("INSERT INTO t VALUES (?, ?, ?)");
    exec("BEGIN");
    char text[32];
    for (long i = 0; i < rows; ++i) {
        const int len = std::snprintf(text, sizeof text, "row-%ld", i);
        sqlite3_bind_int64(ins, 1, i);
        sqlite3_bind_double(ins, 2, i * 0.5);
        sqlite3_bind_text(ins, 3, text, len, SQLITE_STATIC);
        check(sqlite3_step(ins), "insert");
        sqlite3_reset(ins);
    }
    exec("COMMIT");
    sqlite3_finalize(ins);
}

int main(int argc, char **argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: floor CASE FILE ROWS [COUNT]\n");
        return 2;
    }
    const std::string what = argv[1];
    const char *file = argv[2];
    const long rows = std::atol(argv[3]);
    const long count = argc > 4 ? std::atol(argv[4]) : rows;
    const bool writes = what == "build" || what == "insert_mem" || what == "insert_wal" || what == "batch"
                        || what == "do_repeat";
    check(sqlite3_open_v2(what == "insert_mem" || what == "batch" || what == "do_repeat" ? ":memory:" : file, &db,
                          SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr),
          "open");
    if (writes) {
        if (what == "insert_wal" || what == "build")
            exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL");
        exec("CREATE TABLE t (i INTEGER PRIMARY KEY, r REAL, s TEXT)");
    } else {
        // Reads hold their lock for the process and read through a map, as
        // for every peer: the workload is the binding, not file locking.
        // The fetch-all measures memory, so it leaves the file unmapped.
        exec("PRAGMA locking_mode = EXCLUSIVE");
        if (what != "fetchall")
            exec("PRAGMA mmap_size = 1073741824");
    }
    if (what == "build") {
        insert_rows(rows);
        exec("PRAGMA journal_mode = DELETE");
        sqlite3_close(db);
        return 0;
    }

    // Prepared data for the batch, made before the clock starts, as for
    // every peer.
    std::vector<std::string> texts;
    if (what == "batch") {
        texts.reserve(rows);
        for (long i = 0; i < rows; ++i)
            texts.push_back("row-" + std::to_string(i));
    }
    if (what == "do_repeat")
        exec("CREATE TABLE k (i INTEGER PRIMARY KEY, v); INSERT INTO k VALUES (1, 0)");

    const double cpu0 = cpu_now(), wall0 = wall_now();
    if (what == "insert_mem" || what == "insert_wal")
        insert_rows(rows);
    else if (what == "batch") {
        sqlite3_stmt *ins = prepare("INSERT INTO t VALUES (?, ?, ?)");
        exec("BEGIN");
        for (long i = 0; i < rows; ++i) {
            sqlite3_bind_int64(ins, 1, i);
            sqlite3_bind_double(ins, 2, i * 0.5);
            sqlite3_bind_text(ins, 3, texts[i].data(), (int)texts[i].size(), SQLITE_STATIC);
            check(sqlite3_step(ins), "insert");
            sqlite3_reset(ins);
        }
        exec("COMMIT");
        sqlite3_finalize(ins);
    } else if (what == "iterate" || what == "fetchall") {
        sqlite3_stmt *sel = prepare("SELECT i, r, s FROM t");
        while (sqlite3_step(sel) == SQLITE_ROW)
            read_row(sel);
        sqlite3_finalize(sel);
    } else if (what == "lookup") {
        sqlite3_stmt *sel = prepare("SELECT s FROM t WHERE i = ?");
        for (long k = 0; k < count; ++k) {
            sqlite3_bind_int64(sel, 1, (k * 7919) % rows);
            if (sqlite3_step(sel) == SQLITE_ROW)
                read_row(sel);
            sqlite3_reset(sel);
        }
        sqlite3_finalize(sel);
    } else if (what == "do_repeat") {
        // The least any binding can do: the statement kept, stepped, reset.
        sqlite3_stmt *upd = prepare("UPDATE k SET v = v + 1 WHERE i = 1");
        for (long k = 0; k < count; ++k) {
            check(sqlite3_step(upd), "update");
            sqlite3_reset(upd);
        }
        sqlite3_finalize(upd);
    } else if (what == "oneoff" || what == "oneoff_call") {
        char sql[96];
        for (long k = 0; k < count; ++k) {
            std::snprintf(sql, sizeof sql, "SELECT s, r FROM t WHERE i = %ld", (k * 7919) % rows);
            sqlite3_stmt *sel = prepare(sql);
            while (sqlite3_step(sel) == SQLITE_ROW)
                read_row(sel);
            sqlite3_finalize(sel);
        }
    } else {
        std::fprintf(stderr, "unknown case %s\n", what.c_str());
        return 2;
    }
    std::printf("%s %.6f %.6f\n", what.c_str(), cpu_now() - cpu0, wall_now() - wall0);
    sqlite3_close(db);
    return sink == 42 ? 1 : 0;
}

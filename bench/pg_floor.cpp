// pg_floor.cpp - the floor for bench/pg.pl: the same work through libpq with
// nothing in between, on the same server.
//
//   g++ -O2 -I$(pg_config --includedir) -o pg_floor pg_floor.cpp -lpq
//   ./pg_floor CONNINFO ROWS INSERTS
//
// fetch:    SELECT i, s, f FROM bench_rows (ROWS rows, made by bench/pg.pl)
//           through a prepared statement, every value read the way the
//           driver reads it (integer and float parsed, text copied out).
// insert:   INSERTS single-row inserts, one PQexecPrepared each, in one
//           transaction.
// pipeline: the same inserts in pipeline mode, in batches of 1000 each
//           ended by one sync, in one transaction: what the driver's
//           execute_array sends inside a transaction.
//
// Prints "fetch SECONDS", "insert SECONDS", "pipeline SECONDS".
#include <libpq-fe.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

static double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

static void check(PGconn *c, PGresult *r, ExecStatusType want, const char *what)
{
    if (!r || PQresultStatus(r) != want) {
        std::fprintf(stderr, "%s: %s\n", what, PQerrorMessage(c));
        std::exit(1);
    }
}

static void exec(PGconn *c, const char *sql)
{
    PGresult *r = PQexec(c, sql);
    check(c, r, PGRES_COMMAND_OK, sql);
    PQclear(r);
}

int main(int argc, char **argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s CONNINFO ROWS INSERTS\n", argv[0]);
        return 2;
    }
    PGconn *c = PQconnectdb(argv[1]);
    if (PQstatus(c) != CONNECTION_OK) {
        std::fprintf(stderr, "%s", PQerrorMessage(c));
        return 1;
    }
    const long rows = std::atol(argv[2]);
    const long inserts = std::atol(argv[3]);

    PGresult *r = PQprepare(c, "sel", "SELECT i, s, f FROM bench_rows", 0, nullptr);
    check(c, r, PGRES_COMMAND_OK, "prepare");
    PQclear(r);
    double t0 = now();
    r = PQexecPrepared(c, "sel", 0, nullptr, nullptr, nullptr, 0);
    check(c, r, PGRES_TUPLES_OK, "select");
    long long isum = 0;
    double fsum = 0;
    size_t tlen = 0;
    std::string text;
    const int n = PQntuples(r);
    for (int i = 0; i < n; ++i) {
        isum += std::strtoll(PQgetvalue(r, i, 0), nullptr, 10);
        text.assign(PQgetvalue(r, i, 1), PQgetlength(r, i, 1));
        tlen += text.size();
        fsum += std::strtod(PQgetvalue(r, i, 2), nullptr);
    }
    PQclear(r);
    std::printf("fetch %.6f\n", now() - t0);
    if (n != rows || tlen == 0 || isum == 0 || fsum == 0)
        std::fprintf(stderr, "fetched %d rows\n", n);

    exec(c, "TRUNCATE bench_ins");
    r = PQprepare(c, "ins", "INSERT INTO bench_ins VALUES ($1, $2, $3)", 0, nullptr);
    check(c, r, PGRES_COMMAND_OK, "prepare");
    PQclear(r);
    char a[32], b[64], f[32];
    const char *values[3] = { a, b, f };
    t0 = now();
    exec(c, "BEGIN");
    for (long i = 0; i < inserts; ++i) {
        std::snprintf(a, sizeof a, "%ld", i);
        std::snprintf(b, sizeof b, "row-%ld", i);
        std::snprintf(f, sizeof f, "%.17g", i * 0.5);
        r = PQexecPrepared(c, "ins", 3, values, nullptr, nullptr, 0);
        check(c, r, PGRES_COMMAND_OK, "insert");
        PQclear(r);
    }
    exec(c, "COMMIT");
    std::printf("insert %.6f\n", now() - t0);

    exec(c, "TRUNCATE bench_ins");
    t0 = now();
    exec(c, "BEGIN");
    for (long first = 0; first < inserts; first += 1000) {
        const long last = first + 1000 < inserts ? first + 1000 : inserts;
        PQenterPipelineMode(c);
        for (long i = first; i < last; ++i) {
            std::snprintf(a, sizeof a, "%ld", i);
            std::snprintf(b, sizeof b, "row-%ld", i);
            std::snprintf(f, sizeof f, "%.17g", i * 0.5);
            if (!PQsendQueryPrepared(c, "ins", 3, values, nullptr, nullptr, 0)) {
                std::fprintf(stderr, "send: %s", PQerrorMessage(c));
                return 1;
            }
        }
        PQpipelineSync(c);
        for (;;) {
            r = PQgetResult(c);
            if (!r)
                continue;
            const ExecStatusType s = PQresultStatus(r);
            PQclear(r);
            if (s == PGRES_PIPELINE_SYNC)
                break;
            if (s != PGRES_COMMAND_OK) {
                std::fprintf(stderr, "pipeline: %s", PQerrorMessage(c));
                return 1;
            }
        }
        PQexitPipelineMode(c);
    }
    exec(c, "COMMIT");
    std::printf("pipeline %.6f\n", now() - t0);
    PQfinish(c);
    return 0;
}

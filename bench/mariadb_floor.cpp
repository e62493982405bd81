// mariadb_floor.cpp - the floor for bench/mariadb.pl: the same work through
// libmariadb's prepared-statement API with nothing in between, on the same
// server.
//
//   g++ -O2 $(mariadb_config --cflags) -o mariadb_floor mariadb_floor.cpp $(mariadb_config --libs)
//   ./mariadb_floor HOST PORT USER PASSWORD DATABASE ROWS INSERTS
//
// fetch:   SELECT i, s, f FROM bench_rows (ROWS rows, made by
//          bench/mariadb.pl) through a prepared statement, its result
//          stored, every value read into bound buffers and the text copied
//          out.
// insert:  INSERTS single-row inserts, one mysql_stmt_execute each, in one
//          transaction.
// bulk:    the same inserts as array binding (STMT_ATTR_ARRAY_SIZE) in
//          batches of 1000, in one transaction.
//
// Prints "fetch SECONDS", "insert SECONDS", "bulk SECONDS".
#include <mysql.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

static double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

static void die(const char *what, const char *msg)
{
    std::fprintf(stderr, "%s: %s\n", what, msg);
    std::exit(1);
}

static void query(MYSQL *m, const char *sql)
{
    if (mysql_query(m, sql))
        die(sql, mysql_error(m));
}

int main(int argc, char **argv)
{
    if (argc != 8) {
        std::fprintf(stderr, "usage: %s HOST PORT USER PASSWORD DATABASE ROWS INSERTS\n", argv[0]);
        return 2;
    }
    MYSQL *m = mysql_init(nullptr);
    mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    if (!mysql_real_connect(m, argv[1], argv[3], argv[4], argv[5], std::atoi(argv[2]), nullptr, 0))
        die("connect", mysql_error(m));
    const long rows = std::atol(argv[6]);
    const long inserts = std::atol(argv[7]);

    MYSQL_STMT *sel = mysql_stmt_init(m);
    const char *sql = "SELECT i, s, f FROM bench_rows";
    if (mysql_stmt_prepare(sel, sql, std::strlen(sql)))
        die("prepare", mysql_stmt_error(sel));
    long long i = 0;
    double f = 0;
    char s[256];
    unsigned long slen = 0;
    my_bool nulls[3] = {}, errs[3] = {};
    MYSQL_BIND out[3] = {};
    out[0].buffer_type = MYSQL_TYPE_LONGLONG;
    out[0].buffer = &i;
    out[1].buffer_type = MYSQL_TYPE_STRING;
    out[1].buffer = s;
    out[1].buffer_length = sizeof s;
    out[1].length = &slen;
    out[2].buffer_type = MYSQL_TYPE_DOUBLE;
    out[2].buffer = &f;
    for (int c = 0; c < 3; ++c) {
        out[c].is_null = &nulls[c];
        out[c].error = &errs[c];
    }
    double t0 = now();
    if (mysql_stmt_execute(sel) || mysql_stmt_bind_result(sel, out) || mysql_stmt_store_result(sel))
        die("select", mysql_stmt_error(sel));
    long long isum = 0;
    double fsum = 0;
    size_t tlen = 0;
    std::string text;
    long n = 0;
    while (mysql_stmt_fetch(sel) == 0) {
        isum += i;
        text.assign(s, slen);
        tlen += text.size();
        fsum += f;
        ++n;
    }
    mysql_stmt_free_result(sel);
    std::printf("fetch %.6f\n", now() - t0);
    if (n != rows || !tlen || !isum || !fsum)
        std::fprintf(stderr, "fetched %ld rows\n", n);
    mysql_stmt_close(sel);

    MYSQL_STMT *ins = mysql_stmt_init(m);
    sql = "INSERT INTO bench_ins VALUES (?, ?, ?)";
    if (mysql_stmt_prepare(ins, sql, std::strlen(sql)))
        die("prepare", mysql_stmt_error(ins));
    char b[64];
    unsigned long blen = 0;
    MYSQL_BIND in[3] = {};
    in[0].buffer_type = MYSQL_TYPE_LONGLONG;
    in[0].buffer = &i;
    in[1].buffer_type = MYSQL_TYPE_STRING;
    in[1].buffer = b;
    in[1].length = &blen;
    in[2].buffer_type = MYSQL_TYPE_DOUBLE;
    in[2].buffer = &f;
    query(m, "TRUNCATE bench_ins");
    t0 = now();
    query(m, "BEGIN");
    for (long k = 0; k < inserts; ++k) {
        i = k;
        blen = (unsigned long)std::snprintf(b, sizeof b, "row-%ld", k);
        f = k * 0.5;
        if (mysql_stmt_bind_param(ins, in) || mysql_stmt_execute(ins))
            die("insert", mysql_stmt_error(ins));
    }
    query(m, "COMMIT");
    std::printf("insert %.6f\n", now() - t0);

    // Column-wise arrays of 1000 rows.
    const unsigned int batch = 1000;
    std::vector<long long> ia(batch);
    std::vector<double> fa(batch);
    std::vector<std::string> sa(batch);
    std::vector<char *> sp(batch);
    std::vector<unsigned long> sl(batch);
    MYSQL_BIND bulk[3] = {};
    bulk[0].buffer_type = MYSQL_TYPE_LONGLONG;
    bulk[0].buffer = ia.data();
    bulk[1].buffer_type = MYSQL_TYPE_STRING;
    bulk[1].buffer = sp.data();
    bulk[1].length = sl.data();
    bulk[2].buffer_type = MYSQL_TYPE_DOUBLE;
    bulk[2].buffer = fa.data();
    query(m, "TRUNCATE bench_ins");
    t0 = now();
    query(m, "BEGIN");
    for (long first = 0; first < inserts; first += batch) {
        unsigned int size = (unsigned int)(first + batch <= inserts ? batch : inserts - first);
        for (unsigned int k = 0; k < size; ++k) {
            ia[k] = first + k;
            sa[k] = "row-" + std::to_string(first + k);
            sp[k] = sa[k].data();
            sl[k] = sa[k].size();
            fa[k] = (first + k) * 0.5;
        }
        mysql_stmt_attr_set(ins, STMT_ATTR_ARRAY_SIZE, &size);
        if (mysql_stmt_bind_param(ins, bulk) || mysql_stmt_execute(ins))
            die("bulk", mysql_stmt_error(ins));
    }
    query(m, "COMMIT");
    std::printf("bulk %.6f\n", now() - t0);
    mysql_stmt_close(ins);
    mysql_close(m);
    return 0;
}

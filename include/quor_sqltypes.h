/*
 * quor_sqltypes.h - the SQL type codes of the X/Open SQL CLI, shared with
 * drivers.
 *
 * QUOR_SQL_TYPES is the one list: the enum below, the Perl constants
 * Quor::SQL_* (registered from it at boot), the sql_type_is_nonnumeric
 * classifier and the sql_type_name slot are all made from it, so a code is
 * added here or nowhere.  Each entry is X(name, code, numeric): `numeric` is
 * 1 for the types whose values are numbers.
 *
 * The names carry a QUOR_ prefix so that a driver may also include its
 * database's own headers, which often define SQL_* names of their own.
 * Plain C: usable from a driver written in C as from one in C++.
 */
#ifndef QUOR_SQLTYPES_H
#define QUOR_SQLTYPES_H

#define QUOR_SQL_TYPES(X)         \
    X(ALL_TYPES,        0, 0)     \
    X(CHAR,             1, 0)     \
    X(NUMERIC,          2, 1)     \
    X(DECIMAL,          3, 1)     \
    X(INTEGER,          4, 1)     \
    X(SMALLINT,         5, 1)     \
    X(FLOAT,            6, 1)     \
    X(REAL,             7, 1)     \
    X(DOUBLE,           8, 1)     \
    X(DATE,             9, 0)     \
    X(TIME,            10, 0)     \
    X(TIMESTAMP,       11, 0)     \
    X(VARCHAR,         12, 0)     \
    X(LONGVARCHAR,     -1, 0)     \
    X(BINARY,          -2, 0)     \
    X(VARBINARY,       -3, 0)     \
    X(LONGVARBINARY,   -4, 0)     \
    X(BIGINT,          -5, 1)     \
    X(TINYINT,         -6, 1)     \
    X(BIT,             -7, 0)     \
    X(WCHAR,           -8, 0)     \
    X(WVARCHAR,        -9, 0)     \
    X(WLONGVARCHAR,   -10, 0)     \
    X(BOOLEAN,         16, 0)     \
    X(BLOB,            30, 0)     \
    X(CLOB,            40, 0)

typedef enum quor_sql_type {
#define QUOR_SQL_TYPE_ENUM_(name, code, numeric) QUOR_SQL_##name = (code),
    QUOR_SQL_TYPES(QUOR_SQL_TYPE_ENUM_)
#undef QUOR_SQL_TYPE_ENUM_
} quor_sql_type_t;

#endif /* QUOR_SQLTYPES_H */

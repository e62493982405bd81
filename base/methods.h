/*
 * methods.h - the interface methods, the one list.
 *
 * QUOR_METHODS names every method an application calls on a handle, once.
 * The bootstrap installs each as Quor::CLASS::NAME, bound to the
 * dispatcher with its rules, and registers its compiled base method as
 * Quord::_::CLASS::NAME; the watch (profile/) reads what a call means to
 * it from here; Quor::_methods describes the list to Perl.  A method is
 * added here or nowhere.
 *
 * Each entry is X(class, name, min, max, params, flags, watch, base):
 *   class   common, dr, db or st
 *   min     arguments, the handle counted; 0: the count is not checked
 *   max     0 or less: no upper bound
 *   params  the parameter text of the usage message
 *   flags   MI_* bits (method.h); QUOR_NO_RULES: installed without rules
 *   watch   QUOR_WATCH_* bits (profile.h) of what the call hands out or
 *           runs; the bookkeeping and statement-text bits are added from
 *           the flags
 *   base    the compiled base method, or QUOR_NO_BASE when the base class
 *           has it in Perl (lib/Quor.pm) or leaves it to the driver
 * The names a column uses are defined where the list is expanded (the
 * base methods' functions in the bootstrap, which sees every layer).
 */
#ifndef QUOR_METHODS_H
#define QUOR_METHODS_H

#define QUOR_NO_BASE  nullptr
#define QUOR_NO_RULES 0x8000    /* not a rule: the method gets no method_info at all */

#define QUOR_ROW_CALL  (QUOR_WATCH_ROW | QUOR_WATCH_ONE_CALL)
#define QUOR_ROWS_CALL (QUOR_WATCH_ROWS | QUOR_WATCH_ONE_CALL)

#define QUOR_METHODS(X) \
    X(common, FETCH,             2, 2, "$key",                                  MI_KEEP_ERROR, 0, XS_Quord__common_FETCH) \
    X(common, STORE,             3, 3, "$key, $value",                          MI_KEEP_ERROR, 0, XS_Quord__common_STORE) \
    X(common, DESTROY,           0, 0, "",                                      QUOR_NO_RULES, 0, XS_Quord__common_DESTROY) \
    X(common, err,               1, 1, "",                                      MI_KEEP_ERROR, 0, XS_Quord__common_err) \
    X(common, errstr,            1, 1, "",                                      MI_KEEP_ERROR, 0, XS_Quord__common_errstr) \
    X(common, state,             1, 1, "",                                      MI_KEEP_ERROR, 0, XS_Quord__common_state) \
    X(common, private_data,      1, 1, "",                                      MI_KEEP_ERROR, 0, XS_Quord__common_private_data) \
    X(common, trace,             1, 3, "[$level [, $file]]",                    MI_KEEP_ERROR, 0, XS_Quord__common_trace) \
    X(common, trace_msg,         2, 2, "$message",                              MI_KEEP_ERROR, 0, XS_Quord__common_trace_msg) \
    X(common, event,             2, 4, "$type [, $a1 [, $a2]]",                 MI_KEEP_ERROR, 0, XS_Quord__common_event) \
    X(common, func,              0, 0, "",                                      MI_REDIRECT,   0, QUOR_NO_BASE) \
    X(common, _set_active,       1, 2, "[$on]",                                 MI_KEEP_ERROR, 0, QUOR_NO_BASE) \
    X(dr, connect,               1, 5, "[$dbname [, $user [, $password [, \\%attr]]]]", 0, 0, QUOR_NO_BASE) \
    X(dr, disconnect_all,        1, 1, "",                                      0, 0, QUOR_NO_BASE) \
    X(db, prepare,               2, 3, "$statement [, \\%attr]",                MI_STATEMENT | MI_ATTR_2, 0, QUOR_NO_BASE) \
    X(db, prepare_cached,        2, 4, "$statement [, \\%attr [, $if_active]]", MI_STATEMENT | MI_ATTR_2, 0, QUOR_NO_BASE) \
    X(db, do,                    2, 0, "$statement [, \\%attr [, @bind_values]]", MI_STATEMENT | MI_ATTR_2, QUOR_WATCH_ONE_CALL, QUOR_NO_BASE) \
    X(db, selectrow_array,       2, 0, "$statement [, \\%attr [, @bind_values]]", MI_STATEMENT | MI_ATTR_2, QUOR_ROW_CALL, QUOR_NO_BASE) \
    X(db, selectrow_arrayref,    2, 0, "$statement [, \\%attr [, @bind_values]]", MI_STATEMENT | MI_ATTR_2, QUOR_ROW_CALL, QUOR_NO_BASE) \
    X(db, selectrow_hashref,     2, 0, "$statement [, \\%attr [, @bind_values]]", MI_STATEMENT | MI_ATTR_2, QUOR_ROW_CALL, QUOR_NO_BASE) \
    X(db, selectall_arrayref,    2, 0, "$statement [, \\%attr [, @bind_values]]", MI_STATEMENT | MI_ATTR_2, QUOR_ROWS_CALL, QUOR_NO_BASE) \
    X(db, selectall_hashref,     3, 0, "$statement, $key_field [, \\%attr [, @bind_values]]", MI_STATEMENT | MI_ATTR_3, QUOR_ROWS_CALL, QUOR_NO_BASE) \
    X(db, selectcol_arrayref,    2, 0, "$statement [, \\%attr [, @bind_values]]", MI_STATEMENT | MI_ATTR_2, QUOR_ROWS_CALL, QUOR_NO_BASE) \
    X(db, quote,                 2, 3, "$string [, $data_type]",                0, 0, QUOR_NO_BASE) \
    X(db, quote_identifier,      2, 0, "$name [, ...]",                         0, 0, QUOR_NO_BASE) \
    X(db, last_insert_id,        1, 6, "[$catalog, $schema, $table, $field [, \\%attr]]", 0, 0, QUOR_NO_BASE) \
    X(db, table_info,            1, 6, "[$catalog, $schema, $table, $type [, \\%attr]]", 0, 0, QUOR_NO_BASE) \
    X(db, column_info,           1, 6, "[$catalog, $schema, $table, $column [, \\%attr]]", 0, 0, QUOR_NO_BASE) \
    X(db, tables,                1, 6, "[$catalog, $schema, $table, $type [, \\%attr]]", 0, 0, QUOR_NO_BASE) \
    X(db, primary_key_info,      4, 5, "$catalog, $schema, $table [, \\%attr]", 0, 0, QUOR_NO_BASE) \
    X(db, primary_key,           4, 5, "$catalog, $schema, $table [, \\%attr]", 0, 0, QUOR_NO_BASE) \
    X(db, foreign_key_info,      7, 8, "$uk_catalog, $uk_schema, $uk_table, $fk_catalog, $fk_schema, $fk_table [, \\%attr]", 0, 0, QUOR_NO_BASE) \
    X(db, statistics_info,       6, 7, "$catalog, $schema, $table, $unique_only, $quick [, \\%attr]", 0, 0, QUOR_NO_BASE) \
    X(db, ping,                  1, 1, "",                                      0, 0, QUOR_NO_BASE) \
    X(db, type_info_all,         1, 1, "",                                      0, 0, QUOR_NO_BASE) \
    X(db, type_info,             1, 2, "[$data_type]",                          0, 0, QUOR_NO_BASE) \
    X(db, get_info,              2, 2, "$info_type",                            0, 0, QUOR_NO_BASE) \
    X(db, begin_work,            1, 1, "",                                      0, 0, QUOR_NO_BASE) \
    X(st, bind_param,            3, 4, "$parameter, $value [, $type_or_attr]",  MI_BINDS_ONE, QUOR_WATCH_BIND, QUOR_NO_BASE) \
    X(st, execute,               1, 0, "[@bind_values]",                        MI_BINDS_ALL, QUOR_WATCH_EXECUTE, QUOR_NO_BASE) \
    X(st, execute_array,         2, 0, "\\%attr [, @bind_arrays]",              0, 0, QUOR_NO_BASE) \
    X(st, execute_for_fetch,     2, 3, "$fetch_tuple_sub [, \\@tuple_status]",  0, 0, QUOR_NO_BASE) \
    X(st, bind_param_array,      3, 4, "$parameter, \\@values [, $type_or_attr]", 0, 0, QUOR_NO_BASE) \
    X(st, bind_param_inout,      4, 5, "$parameter, \\$value, $max_len [, $type_or_attr]", 0, 0, QUOR_NO_BASE) \
    X(st, more_results,          1, 1, "",                                      0, 0, QUOR_NO_BASE) \
    X(st, fetch,                 1, 1, "",                                      0, QUOR_WATCH_ROW, XS_Quord__st_fetch) \
    X(st, fetchrow_arrayref,     1, 1, "",                                      0, QUOR_WATCH_ROW, XS_Quord__st_fetch) \
    X(st, fetchrow_array,        1, 1, "",                                      0, QUOR_WATCH_ROW, XS_Quord__st_fetchrow_array) \
    X(st, fetchrow,              1, 1, "",                                      0, QUOR_WATCH_ROW, XS_Quord__st_fetchrow_array) \
    X(st, fetchrow_hashref,      1, 2, "[$name_attr]",                          0, QUOR_WATCH_ROW, QUOR_NO_BASE) \
    X(st, fetchall_arrayref,     1, 3, "[$slice [, $max_rows]]",                0, QUOR_WATCH_ROWS, QUOR_NO_BASE) \
    X(st, fetchall_hashref,      2, 2, "$key_field",                            0, QUOR_WATCH_ROWS, QUOR_NO_BASE) \
    X(st, bind_col,              3, 4, "$column, \\$var [, \\%attr]",           0, 0, XS_Quord__st_bind_col) \
    X(st, finish,                1, 1, "",                                      0, 0, QUOR_NO_BASE) \
    X(st, rows,                  1, 1, "",                                      MI_KEEP_ERROR, 0, XS_Quord__st_rows) \
    X(st, cancel,                1, 1, "",                                      0, 0, QUOR_NO_BASE)

#endif /* QUOR_METHODS_H */

// bsq.js - the better-sqlite3 peer of bench/peers/run.pl, one workload per
// process (better-sqlite3 from bench/peers/node, built by run.pl).
//   node bsq.js CASE FILE ROWS COUNT
// prints "CASE CPU_SECONDS WALL_SECONDS [MEMORY_GROWTH_KB]".
'use strict';
const fs = require('fs');
const Database = require(__dirname + '/node/node_modules/better-sqlite3');

const [kase, file, rowsArg, countArg] = process.argv.slice(2);
const rows = Number(rowsArg), count = countArg ? Number(countArg) : rows;
const inMemory = ['insert_mem', 'batch', 'do_repeat'].includes(kase);
const writes = inMemory || kase === 'insert_wal';
const db = new Database(inMemory ? ':memory:' : file);

function status(key) {
    const m = fs.readFileSync('/proc/self/status', 'utf8').match(new RegExp('^' + key + ':\\s+(\\d+)', 'm'));
    return m ? Number(m[1]) : 0;
}

if (writes) {
    if (kase === 'insert_wal') {
        db.pragma('journal_mode = WAL');
        db.pragma('synchronous = NORMAL');
    }
    db.exec('CREATE TABLE t (i INTEGER PRIMARY KEY, r REAL, s TEXT)');
} else {
    db.pragma('locking_mode = EXCLUSIVE');
    if (kase !== 'fetchall')
        db.pragma('mmap_size = 1073741824');
}
let data;
if (kase === 'batch') {
    data = [];
    for (let i = 0; i < rows; ++i)
        data.push([i, i * 0.5, 'row-' + i]);
}
if (kase === 'do_repeat')
    db.exec('CREATE TABLE k (i INTEGER PRIMARY KEY, v); INSERT INTO k VALUES (1, 0)');
const rss0 = status('VmRSS');

const cpu0 = process.cpuUsage(), wall0 = process.hrtime.bigint();
let keep;
if (kase === 'insert_mem' || kase === 'insert_wal') {
    const ins = db.prepare('INSERT INTO t VALUES (?, ?, ?)');
    db.exec('BEGIN');
    for (let i = 0; i < rows; ++i)
        ins.run(i, i * 0.5, 'row-' + i);
    db.exec('COMMIT');
} else if (kase === 'batch') {
    const ins = db.prepare('INSERT INTO t VALUES (?, ?, ?)');
    db.transaction((all) => { for (const row of all) ins.run(row); })(data);
} else if (kase === 'iterate') {
    for (const row of db.prepare('SELECT i, r, s FROM t').raw().iterate()) { }
} else if (kase === 'fetchall') {
    keep = db.prepare('SELECT i, r, s FROM t').raw().all();
    if (keep.length !== rows) throw new Error('fetched ' + keep.length);
} else if (kase === 'lookup') {
    const sel = db.prepare('SELECT s FROM t WHERE i = ?').pluck();
    for (let k = 0; k < count; ++k)
        sel.get((k * 7919) % rows);
} else if (kase === 'do_repeat') {
    for (let k = 0; k < count; ++k)
        db.prepare('UPDATE k SET v = v + 1 WHERE i = 1').run();
} else if (kase === 'oneoff') {
    for (let k = 0; k < count; ++k)
        db.prepare('SELECT s, r FROM t WHERE i = ' + (k * 7919) % rows).raw().all();
} else {
    throw new Error('unknown case ' + kase);
}
const used = process.cpuUsage(cpu0);
const wall = Number(process.hrtime.bigint() - wall0) / 1e9;
console.log(`${kase} ${((used.user + used.system) / 1e6).toFixed(6)} ${wall.toFixed(6)}` +
            (kase === 'fetchall' ? ' ' + (status('VmHWM') - rss0) : ''));

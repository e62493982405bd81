// callbacks.js - the better-sqlite3 peer of bench/peers/callbacks.pl (built
// in bench/peers/node as run.pl builds it), one workload per process.
//   node callbacks.js CASE FILE
// prints "CASE CPU_SECONDS WALL_SECONDS CALLS".
'use strict';
const Database = require(__dirname + '/node/node_modules/better-sqlite3');

const [kase, file] = process.argv.slice(2);
const db = new Database(file);
db.pragma('locking_mode = EXCLUSIVE');
db.defaultSafeIntegers(false);
db.function('f', { deterministic: true }, (x) => x + 1);
db.aggregate('total_of', { start: 0, step: (n, x) => n + x });
const rows = db.prepare('SELECT count(*) FROM t').pluck().get();

const cpu0 = process.cpuUsage(), wall0 = process.hrtime.bigint();
if (kase === 'scalar') {
    for (const row of db.prepare('SELECT f(x) FROM t').raw().iterate()) { }
} else if (kase === 'aggregate') {
    db.prepare('SELECT total_of(x) FROM t').pluck().get();
}
const cpu = process.cpuUsage(cpu0), wall = Number(process.hrtime.bigint() - wall0) / 1e9;
console.log(kase, (cpu.user + cpu.system) / 1e6, wall, rows);

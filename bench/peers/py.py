# py.py - the Python peers of bench/peers/run.pl (the standard sqlite3
# module, or APSW), one workload per process.
#   python3 py.py sqlite3|apsw CASE FILE ROWS COUNT
# prints "CASE CPU_SECONDS WALL_SECONDS [MEMORY_GROWTH_KB]".
import sys, time

lib, case, file, rows = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
count = int(sys.argv[5]) if len(sys.argv) > 5 else rows
in_memory = case in ('insert_mem', 'batch', 'do_repeat')
writes = in_memory or case == 'insert_wal'

if lib == 'apsw':
    import apsw
    db = apsw.Connection(':memory:' if in_memory else file)
    cur = db.cursor()
    execute = cur.execute
    executemany = cur.executemany
else:
    import sqlite3
    db = sqlite3.connect(':memory:' if in_memory else file, isolation_level=None)
    execute = db.execute
    executemany = db.executemany

def status(key):
    with open('/proc/self/status') as f:
        for line in f:
            if line.startswith(key + ':'):
                return int(line.split()[1])
    return 0

if writes:
    if case == 'insert_wal':
        execute('PRAGMA journal_mode = WAL')
        execute('PRAGMA synchronous = NORMAL')
    execute('CREATE TABLE t (i INTEGER PRIMARY KEY, r REAL, s TEXT)')
else:
    execute('PRAGMA locking_mode = EXCLUSIVE')
    if case != 'fetchall':
        execute('PRAGMA mmap_size = 1073741824')
if case == 'batch':
    data = [(i, i * 0.5, 'row-%d' % i) for i in range(rows)]
if case == 'do_repeat':
    execute('CREATE TABLE k (i INTEGER PRIMARY KEY, v)')
    execute('INSERT INTO k VALUES (1, 0)')
rss0 = status('VmRSS')

cpu0, wall0 = time.process_time(), time.perf_counter()
keep = None
if case in ('insert_mem', 'insert_wal'):
    execute('BEGIN')
    for i in range(rows):
        execute('INSERT INTO t VALUES (?, ?, ?)', (i, i * 0.5, 'row-%d' % i))
    execute('COMMIT')
elif case == 'batch':
    execute('BEGIN')
    executemany('INSERT INTO t VALUES (?, ?, ?)', data)
    execute('COMMIT')
elif case == 'iterate':
    for i, r, s in execute('SELECT i, r, s FROM t'):
        pass
elif case == 'fetchall':
    keep = execute('SELECT i, r, s FROM t').fetchall()
    assert len(keep) == rows
elif case == 'lookup':
    for k in range(count):
        s = execute('SELECT s FROM t WHERE i = ?', ((k * 7919) % rows,)).fetchone()
elif case == 'do_repeat':
    for k in range(count):
        execute('UPDATE k SET v = v + 1 WHERE i = 1')
elif case == 'oneoff':
    for k in range(count):
        execute('SELECT s, r FROM t WHERE i = %d' % ((k * 7919) % rows)).fetchall()
else:
    sys.exit('unknown case ' + case)
cpu, wall = time.process_time() - cpu0, time.perf_counter() - wall0
print('%s %.6f %.6f%s' % (case, cpu, wall, ' %d' % (status('VmHWM') - rss0) if case == 'fetchall' else ''))

# callbacks.py - the Python sqlite3 peer of bench/peers/callbacks.pl: a
# Perl-less scalar function and aggregate, one workload per process.
#   python3 callbacks.py CASE FILE
# prints "CASE CPU_SECONDS WALL_SECONDS CALLS".
import sys, time, sqlite3

case, file = sys.argv[1], sys.argv[2]
db = sqlite3.connect(file, isolation_level=None)
db.execute('PRAGMA locking_mode = EXCLUSIVE')

class Total:
    def __init__(self):
        self.n = 0
    def step(self, x):
        self.n += x
    def finalize(self):
        return self.n

db.create_function('f', 1, lambda x: x + 1, deterministic=True)
db.create_aggregate('total_of', 1, Total)
(rows,) = db.execute('SELECT count(*) FROM t').fetchone()

cpu0, wall0 = time.process_time(), time.perf_counter()
if case == 'scalar':
    for (v,) in db.execute('SELECT f(x) FROM t'):
        pass
elif case == 'aggregate':
    db.execute('SELECT total_of(x) FROM t').fetchone()
cpu, wall = time.process_time() - cpu0, time.perf_counter() - wall0
print(case, cpu, wall, rows)

#!/usr/bin/env python3
"""Times the queries of bench_sqlite_module beside the same queries run
through Python's sqlite3 module and prints the time per row of each, with the
ratio ours / Python as median, min and max over the rounds. Each query runs
two ways: "fetch" reads every row in the script (a Lua loop over "urows", a
Python loop over the cursor), "exec" has the engine run it to its end without
handing rows over ("exec", "executescript"). "insert" inserts 200 000 rows of
(integer, real, 10-byte text) in one transaction: a Lua loop of "bind_values",
"step" and "reset" on a prepared statement beside Python's "executemany". The
two sides alternate round by round, so that each ratio compares runs made
close in time on a machine whose speed drifts.

Usage: compare_with_python.py [bench_sqlite_module binary] [rounds]
"""

import json
import os
import sqlite3
import statistics
import subprocess
import sys
import time

ROWS = 200000

# Benchmark name of ours -> the query, as the benchmark runs it.
QUERIES = {
    "scalar_lua": "SELECT f(x) FROM t",
    "scalar_builtin": "SELECT abs(x) FROM t",
    "aggregate_lua": "SELECT g(x) FROM t",
    "aggregate_builtin": "SELECT sum(x) FROM t",
    "collation_lua": "SELECT s FROM t ORDER BY s COLLATE lua",
    "collation_builtin": "SELECT s FROM t ORDER BY s COLLATE BINARY",
}


class Total:
    def __init__(self):
        self.total = 0

    def step(self, x):
        self.total += x

    def finalize(self):
        return self.total


def python_connection():
    connection = sqlite3.connect(":memory:")
    connection.executescript(
        """
        CREATE TABLE t (x INTEGER, s TEXT);
        WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200000)
        INSERT INTO t SELECT (i * 7919) % 200000 - 100000, printf('%08d', (i * 7919) % 200000) FROM n;
        """
    )
    connection.create_function("f", 1, lambda x: -x if x < 0 else x)
    connection.create_aggregate("g", 1, Total)
    connection.create_collation("lua", lambda a, b: -1 if a < b else (1 if a > b else 0))
    return connection


def insert_connection():
    connection = sqlite3.connect(":memory:")
    connection.execute("CREATE TABLE ins (i INTEGER, r REAL, s TEXT)")
    return connection


# The rows that the benchmark's Lua state inserts.
INSERTED = [(k, k * 0.5, "%010d" % k) for k in range(1, ROWS + 1)]


def insert(connection):
    """Seconds taken by one transaction of inserts; the table is emptied after."""
    start = time.perf_counter()
    with connection:
        connection.executemany("INSERT INTO ins VALUES (?, ?, ?)", INSERTED)
    spent = time.perf_counter() - start
    with connection:
        connection.execute("DELETE FROM ins")
    return spent


def fetch(connection, sql):
    for _row in connection.execute(sql):
        pass


RUNNERS = {"fetch": fetch, "exec": lambda connection, sql: connection.executescript(sql)}


def python_round(connection, inserts, runs=3):
    """Nanoseconds per row of each query and runner and of the inserts: the
    best of `runs` runs."""
    result = {"insert": min(insert(inserts) for _ in range(runs)) * 1e9 / ROWS}
    for runner, run in RUNNERS.items():
        for name, sql in QUERIES.items():
            best = float("inf")
            for _ in range(runs):
                start = time.perf_counter()
                run(connection, sql)
                best = min(best, time.perf_counter() - start)
            result[runner + "_" + name] = best * 1e9 / ROWS
    return result


def our_round(binary):
    """Nanoseconds per row of each query, from one run of the benchmark."""
    output = subprocess.run(
        [binary, "--benchmark_format=json", "--benchmark_min_time=0.3",
         "--benchmark_filter=^(run_query/.*|insert)$",
         "--benchmark_repetitions=3", "--benchmark_enable_random_interleaving=true",
         "--benchmark_report_aggregates_only=true"],
        check=True, capture_output=True, text=True).stdout
    result = {}
    for entry in json.loads(output)["benchmarks"]:
        if entry.get("aggregate_name") != "median":
            continue
        name = entry["run_name"].split("/")[-1]
        scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[entry["time_unit"]]
        result[name] = entry["real_time"] * scale / ROWS
    return result


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    default = os.path.join(here, "..", "..", "..", "build", "Code", "bench", "bench_sqlite_module")
    binary = sys.argv[1] if len(sys.argv) > 1 else default
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    connection = python_connection()
    inserts = insert_connection()
    ours, python = [], []
    for index in range(rounds):
        if index % 2 == 0:
            ours.append(our_round(binary))
            python.append(python_round(connection, inserts))
        else:
            python.append(python_round(connection, inserts))
            ours.append(our_round(binary))

    print(f"{'query':<24} {'ours ns/row':>12} {'Python ns/row':>14}   ours / Python: median   min    max")
    for name in [runner + "_" + query for runner in RUNNERS for query in QUERIES] + ["insert"]:
        ratios = [o[name] / p[name] for o, p in zip(ours, python)]
        print(f"{name:<24} {statistics.median(o[name] for o in ours):12.1f} "
              f"{statistics.median(p[name] for p in python):14.1f}   "
              f"{statistics.median(ratios):20.2f} {min(ratios):6.2f} {max(ratios):6.2f}")


if __name__ == "__main__":
    main()

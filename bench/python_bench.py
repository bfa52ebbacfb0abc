"""Cost of the Python boundary: trelm's Python methods against the core alone on the same data.

1. search on an unchanged flat database of 1,000,000 x 128: the Python method (median of many
   calls) against bench_core_search (the same work in C++ on the same directory). Target <= 1.25x.
2. add of 100,000 x 1536 vectors given as Python lists of floats. Target < 2 s.

Usage: PYTHONPATH=build python bench/python_bench.py [--build build] [--quick]
"""
import argparse
import json
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time
from array import array

import trelm


def median_time(fn, reps):
    times = []
    for _ in range(reps):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def make_rows(n, dim, pool_size, rng, as_array):
    pool = [[rng.gauss(0.0, 1.0) for _ in range(dim)] for _ in range(pool_size)]
    rows = []
    for i in range(n):
        row = list(pool[i % pool_size])
        row[0] = row[0] + i * 1e-6  # no two rows alike
        rows.append(array("f", row) if as_array else row)
    return rows


def search_side(build, n, dim, reps):
    rng = random.Random(1)
    with tempfile.TemporaryDirectory() as path:
        db = trelm.TrelmPython(path, dim)
        rows = make_rows(n, dim, 20000, rng, as_array=True)
        for start in range(0, n, 100000):
            chunk = rows[start : start + 100000]
            db.add([f"v{start + i}" for i in range(len(chunk))], chunk, ["{}"] * len(chunk))
        del rows
        q = [rng.gauss(0.0, 1.0) for _ in range(dim)]
        db.search(q, 10)  # the first search persists what add wrote
        py = median_time(lambda: db.search(q, 10), reps)
        del db
        env = dict(os.environ, TRELM_BENCH_DIR=path, TRELM_BENCH_DIM=str(dim))
        out = subprocess.run(
            [os.path.join(build, "bench_core_search"), "--benchmark_format=json"],
            env=env, capture_output=True, text=True, check=True,
        )
        runs = json.loads(out.stdout)["benchmarks"]
        core = next(r for r in runs if r.get("aggregate_name") == "median")["real_time"] / 1000.0
    return py, core


def add_side(n, dim):
    rng = random.Random(2)
    rows = make_rows(n, dim, 1000, rng, as_array=False)
    ids = [f"v{i}" for i in range(n)]
    metas = ["{}"] * n
    with tempfile.TemporaryDirectory() as path:
        db = trelm.TrelmPython(path, dim)
        t0 = time.perf_counter()
        db.add(ids, rows, metas)
        elapsed = time.perf_counter() - t0
        del db
    return elapsed


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--quick", action="store_true", help="smaller data, for a smoke run")
    args = ap.parse_args()
    n_search, n_add = (100000, 10000) if args.quick else (1000000, 100000)
    py, core = search_side(args.build, n_search, 128, 50)
    print(f"search {n_search} x 128, k=10: python {py * 1e3:.2f} ms, core {core * 1e3:.2f} ms, "
          f"ratio {py / core:.3f} (target <= 1.25)")
    t = add_side(n_add, 1536)
    print(f"add {n_add} x 1536 from lists of floats: {t:.3f} s (target < 2 s for 100000)")
    return 0


if __name__ == "__main__":
    sys.exit(main())

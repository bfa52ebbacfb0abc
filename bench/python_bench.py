"""Cost of the Python boundary: trelm's Python methods against the core alone on the same bytes.

For each data set, a flat database is filled with `add` (rows given as Python lists of floats, and
again as array('f') rows), then searched one query at a time and with one `search_batch`. The core
side, bench_core_cost, does the same in C++ on the same vectors and queries. Medians over --reps.

Usage: PYTHONPATH=build python bench/python_bench.py [--build build] [--out FILE] [--quick] [--reps N]
Prints a table; with --out, appends one JSON line per operation for bench/report.py.
"""
import argparse
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from array import array

import trelm

QUERIES = 100


def make_rows(n, dim, seed):
    # Rows share a pool of random values (memory stays reasonable at 100,000 x 1536) but no two are alike.
    rng = random.Random(seed)
    pool = [[rng.gauss(0.0, 1.0) for _ in range(dim)] for _ in range(min(n, 2000))]
    rows = []
    for i in range(n):
        row = list(pool[i % len(pool)])
        row[0] = row[0] + i * 1e-6
        rows.append(row)
    return rows


def write_f32(path, rows):
    flat = array("f")
    for r in rows:
        flat.extend(r)
    with open(path, "wb") as f:
        flat.tofile(f)


def median_of(fn, reps):
    times = []
    for _ in range(reps):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def python_side(work, dim, rows, queries, reps):
    ids = [str(i) for i in range(len(rows))]
    metas = ["{}"] * len(rows)
    array_rows = [array("f", r) for r in rows]
    out = {}
    db = None
    for label, given in (("add_arrays_s", array_rows), ("add_s", rows)):
        times = []
        for _ in range(reps):
            db = None
            shutil.rmtree(work, ignore_errors=True)
            db = trelm.TrelmPython(work, dim, "flat")
            t0 = time.perf_counter()
            db.add(ids, given, metas)
            times.append(time.perf_counter() - t0)
        out[label] = statistics.median(times)
    del array_rows
    db.persist()

    def singles():
        for q in queries:
            db.search(q, 10)

    out["search_s"] = median_of(singles, max(reps, 5)) / len(queries)
    out["search_batch_s"] = median_of(lambda: db.search_batch(queries, 10), max(reps, 5))
    del db
    return out


def core_side(build, work, dim, vectors_file, queries_file, reps):
    exe = os.path.join(build, "bench_core_cost")
    res = subprocess.run([exe, work, str(dim), vectors_file, queries_file, str(reps)],
                         capture_output=True, text=True, check=True)
    return json.loads(res.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--out", help="append JSON lines here")
    ap.add_argument("--quick", action="store_true", help="smaller data, for a smoke run")
    ap.add_argument("--reps", type=int, default=3)
    args = ap.parse_args()
    sets = [("100k-1536", 100000, 1536), ("1m-128", 1000000, 128)]
    if args.quick:
        sets = [("10k-1536", 10000, 1536), ("100k-128", 100000, 128)]
    lines = []
    print(f"{'data':<12} {'operation':<22} {'python':>12} {'core':>12} {'python/core':>12}")
    for key, n, dim in sets:
        rows = make_rows(n, dim, 1)
        queries = make_rows(QUERIES, dim, 2)
        with tempfile.TemporaryDirectory(prefix="trelm-pybench-") as tmp:
            vf, qf = os.path.join(tmp, "vectors.f32"), os.path.join(tmp, "queries.f32")
            write_f32(vf, rows)
            write_f32(qf, queries)
            py = python_side(os.path.join(tmp, "py"), dim, rows, queries, args.reps)
            del rows
            core = core_side(args.build, os.path.join(tmp, "core"), dim, vf, qf, args.reps)
        for op, label in (("add_s", f"add {n} (lists)"), ("add_arrays_s", f"add {n} (array('f'))"),
                          ("search_s", "search (one query)"), ("search_batch_s", f"search_batch {QUERIES}")):
            c = core["add_s"] if op.startswith("add") else core[op]
            ratio = py[op] / c if c > 0 else float("nan")
            print(f"{key:<12} {label:<22} {py[op] * 1e3:>10.2f}ms {c * 1e3:>10.2f}ms {ratio:>12.3f}")
            lines.append({"kind": "python_cost", "data": f"{n} x {dim}", "operation": label,
                          "python_s": py[op], "core_s": c, "ratio": ratio})
        sys.stdout.flush()
    if args.out:
        with open(args.out, "a") as f:
            for line in lines:
                f.write(json.dumps(line) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""trelm as a Python user meets it, next to its peers on the same bytes and the same machine.

trelm is driven through its module the way a user calls it: one TrelmPython object, one call at a
time, from one thread. For each data set:
- HNSW build: new_hnsw(path, d, 16, 200, 50), add, persist, against hnswlib (M 16, ef_construction
  200) built from the suite's threads; then sequential search calls at each ef_search against
  hnswlib searched on one thread, with recall@10 of both.
- Auto: set_mode("auto") and the persist that migrates a flat database, against hnswlib's build
  with the migration's parameters (where the Auto-Tuner migrates).
- Flat: search of one query against the plain scan of the same vectors.bin and FAISS IndexFlatIP
  with the same threads; search_batch against IndexFlatIP's batch.
The peers run in `bench_suite --serve` (bench/suite/user_peers.hpp), which also makes the data,
the ground truth and recall; trelm reads the same bytes from the files it writes. Contenders
alternate order between repetitions, and every ratio is taken within one repetition.

Usage: PYTHONPATH=build python bench/user_bench.py --build build --out FILE [--reps N] [--quick]
                                                   [--datasets key,key,...]
"""
import argparse
import json
import os
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time
from array import array

import trelm

from curves import qps_at_recall

K = 10
M, EF_CONSTRUCTION, EF_SEARCH = 16, 200, 50
DATASETS = ["clustered-100k-128", "subspace-100k-128", "fashion-mnist", "clustered-20k-1536"]
HNSWLIB_SEARCH = "hnswlib, 1 thread"
TRELM_SEARCH = "trelm search (module)"


class Peers:
    """The peer process: one request line out, one JSON line back."""

    def __init__(self, build, workdir, threads, quick):
        cmd = [os.path.join(build, "bench_suite"), "--serve", workdir, "--threads", str(threads)]
        cmd += ["--quick"] if quick else []
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def ask(self, *words):
        self.proc.stdin.write(" ".join(str(w) for w in words) + "\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError(f"the peer process ended during {words[0]}")
        reply = json.loads(line)
        if "error" in reply:
            raise RuntimeError(f"{words[0]}: {reply['error']}")
        return reply

    def close(self):
        self.proc.stdin.write("quit\n")
        self.proc.stdin.close()
        self.proc.wait()


class Emitter:
    """The suite's JSON-lines records (bench/suite/bench_common.hpp), for bench/report.py."""

    def __init__(self, path):
        self.f = open(path, "a") if path else None

    def emit(self, record):
        if self.f:
            self.f.write(json.dumps(record) + "\n")
            self.f.flush()

    def curve(self, ds, section, system, param, value, recall, runs, **extra):
        self.emit({"kind": "curve", "dataset": ds, "section": section, "system": system, "param": param,
                   "value": value, "recall": recall, "qps": statistics.median(runs), "runs": runs, **extra})
        print(f"  {section:<10} {system:<40} {param}={value:<5} recall@10 {recall:.4f}  "
              f"{statistics.median(runs):,.0f} QPS", flush=True)

    def metric(self, ds, section, system, metric, runs, unit):
        self.emit({"kind": "metric", "dataset": ds, "section": section, "system": system, "metric": metric,
                   "value": statistics.median(runs), "unit": unit, "runs": runs})
        print(f"  {section:<10} {system:<40} {metric} {statistics.median(runs):.4g} {unit}", flush=True)

    def ratio(self, ds, section, name, runs, better, **extra):
        self.emit({"kind": "ratio", "dataset": ds, "section": section, "name": name,
                   "value": statistics.median(runs), "runs": runs, "better": better, **extra})
        print(f"  {section:<10} ratio {name} = {statistics.median(runs):.3f} ({better} is better)", flush=True)

    def note(self, ds, section, text):
        self.emit({"kind": "note", "dataset": ds, "section": section, "text": text})


def in_turn(a_first, a, b):
    """Runs a then b, or b then a, so that a machine's drift does not always favour the same one."""
    if a_first:
        a()
        b()
    else:
        b()
        a()


def qps_of(count, call, min_seconds=0.25):
    """call(i) for i in range(count), again and again until min_seconds have gone by; queries per second."""
    done, t0 = 0, time.perf_counter()
    while True:
        for i in range(count):
            call(i)
        done += count
        elapsed = time.perf_counter() - t0
        if elapsed >= min_seconds:
            return done / elapsed


def rows_of(path, dim):
    flat = array("f")
    with open(path, "rb") as f:
        flat.frombytes(f.read())
    if sys.byteorder != "little":
        flat.byteswap()
    return [flat[i * dim:(i + 1) * dim] for i in range(len(flat) // dim)]


def recall_of(peers, results, count, workdir):
    """recall@10 of trelm's hits (ids are the decimal row indexes) for the first count queries."""
    flat = array("q")
    for hits in results[:count]:
        ids = [int(h[0]) for h in hits[:K]]
        flat.extend(ids + [-1] * (K - len(ids)))
    path = os.path.join(workdir, "results.i64")
    with open(path, "wb") as f:
        flat.tofile(f)
    return peers.ask("recall", path, count)["recall"]


# hnsw.graph ends with the graph's configuration: m, m_max, m_max0, ef_construction, ef_search (u64
# each), ml (f32), use_quantization (one byte).
GRAPH_TAIL = struct.Struct("<QQQQQfB")


def graph_config(path):
    with open(os.path.join(path, "hnsw.graph"), "rb") as f:
        f.seek(-GRAPH_TAIL.size, os.SEEK_END)
        m, m_max, m_max0, efc, ef, _, _ = GRAPH_TAIL.unpack(f.read(GRAPH_TAIL.size))
    return {"m": m, "m_max": m_max, "m_max0": m_max0, "ef_construction": efc, "ef_search": ef}


def set_graph_ef_search(path, ef):
    """The module sets ef_search only when a graph is created, and it does not change the build, so
    the same graph is searched at another ef_search by rewriting that field of its file before it
    is opened again. The check catches a change of the layout."""
    cfg = graph_config(path)
    if (cfg["m"], cfg["m_max"], cfg["m_max0"], cfg["ef_construction"]) != (M, M, 2 * M, EF_CONSTRUCTION):
        raise RuntimeError(f"hnsw.graph layout changed: its tail reads {cfg}")
    with open(os.path.join(path, "hnsw.graph"), "r+b") as f:
        f.seek(-(GRAPH_TAIL.size - 32), os.SEEK_END)
        f.write(struct.pack("<Q", ef))


def filled(path, dim, mode_open, ids, rows, metas):
    shutil.rmtree(path, ignore_errors=True)
    db = mode_open(path, dim)
    db.add(ids, rows, metas)
    db.persist()
    return db


def hnsw_rows(ctx, efs):
    ds, dim, rows, queries, peers, reps, emit = (ctx[k] for k in
                                                 ("ds", "dim", "rows", "queries", "peers", "reps", "emit"))
    path = os.path.join(ctx["tmp"], "hnsw")
    ours_s, peer_s, ratios = [], [], []
    for r in range(reps):
        def ours():
            shutil.rmtree(path, ignore_errors=True)
            t0 = time.perf_counter()
            db = trelm.TrelmPython.new_hnsw(path, dim, M, EF_CONSTRUCTION, EF_SEARCH)
            db.add(ctx["ids"], rows, ctx["metas"])
            db.persist()
            ours_s.append(time.perf_counter() - t0)
            del db

        def peer():
            peer_s.append(peers.ask("hnswlib_build", M, EF_CONSTRUCTION, 100 + r)["seconds"])

        in_turn(r % 2 == 0, ours, peer)
        ratios.append(ours_s[-1] / peer_s[-1])
    emit.metric(ds, "user-build", "trelm new_hnsw + add + persist", "HNSW build", ours_s, "s")
    emit.metric(ds, "user-build", f"hnswlib, {ctx['threads']} threads", "HNSW build", peer_s, "s")
    emit.ratio(ds, "user-build", f"trelm module HNSW build / hnswlib {ctx['threads']}-thread build (time)", ratios,
               "lower", kind_of="hnsw_build")

    q = len(queries)
    ours_runs, peer_runs, ours_recall, peer_recall = {}, {}, {}, {}
    for ef in efs:
        set_graph_ef_search(path, ef)
        db = trelm.TrelmPython(path, dim, "hnsw")
        res = [None] * q

        def one(i):
            res[i] = db.search(queries[i], K)

        # One untimed pass, so that neither is timed cold: trelm's after every open (its store is
        # mapped afresh), hnswlib's before its first ef_search (its graph stays in memory).
        qps_of(q, one, 0)
        if ef == efs[0]:
            peers.ask("hnswlib_search", ef)
        ours_runs[ef], peer_runs[ef] = [], []
        for r in range(reps):
            def peer():
                reply = peers.ask("hnswlib_search", ef)
                peer_runs[ef].append(reply["qps"])
                peer_recall[ef] = reply["recall"]

            in_turn(r % 2 == 0, lambda: ours_runs[ef].append(qps_of(q, one)), peer)
        ours_recall[ef] = recall_of(peers, res, q, ctx["tmp"])
        db = None  # closes it, so that the next open takes the directory
    for ef in efs:
        emit.curve(ds, "user-hnsw", TRELM_SEARCH, "ef_search", ef, ours_recall[ef], ours_runs[ef], caller_threads=1)
    for ef in efs:
        emit.curve(ds, "user-hnsw", HNSWLIB_SEARCH, "ef_search", ef, peer_recall[ef], peer_runs[ef], threads=1)
    # Within each repetition: trelm's QPS over hnswlib's at trelm's recall along that repetition's curve.
    outside = []
    for ef in efs:
        runs = []
        for r in range(reps):
            curve = [{"recall": peer_recall[e], "qps": peer_runs[e][r]} for e in efs]
            peer_qps = qps_at_recall(curve, ours_recall[ef])
            if peer_qps:
                runs.append(ours_runs[ef][r] / peer_qps)
        if runs:
            emit.ratio(ds, "user-hnsw", f"trelm search / hnswlib 1 thread, QPS at equal recall, ef_search={ef}", runs,
                       "higher", system=TRELM_SEARCH, peer=HNSWLIB_SEARCH, param="ef_search", param_value=ef)
        else:
            outside.append(f"{ef} (recall {ours_recall[ef]:.4f})")
    if outside:
        emit.note(ds, "user-hnsw", "No ratio at equal recall where trelm's recall lies outside hnswlib's curve "
                                   f"({peer_recall[efs[0]]:.4f} to {max(peer_recall.values()):.4f}): ef_search "
                  + ", ".join(outside) + ".")


def auto_rows(ctx):
    ds, dim, peers, reps, emit = (ctx[k] for k in ("ds", "dim", "peers", "reps", "emit"))
    path = os.path.join(ctx["tmp"], "auto")
    ours_s, peer_s, ratios, cfg = [], [], [], {}
    for r in range(reps):
        def ours():
            db = filled(path, dim, lambda p, d: trelm.TrelmPython(p, d, "flat"), ctx["ids"], ctx["rows"],
                        ctx["metas"])
            t0 = time.perf_counter()
            db.set_mode("auto")
            db.persist()
            ours_s.append(time.perf_counter() - t0)
            del db
            if not os.path.exists(os.path.join(path, "hnsw.graph")):
                raise RuntimeError("the Auto-Tuner did not migrate to HNSW")
            cfg.update(graph_config(path))

        def peer():
            peer_s.append(peers.ask("hnswlib_build", cfg["m"], cfg["ef_construction"], 100 + r)["seconds"])

        # hnswlib takes its parameters from the first migration, so the order alternates from there.
        in_turn(r % 2 == 0, ours, peer)
        ratios.append(ours_s[-1] / peer_s[-1])
    emit.metric(ds, "user-build", "trelm set_mode('auto') + persist", "migration flat to HNSW", ours_s, "s")
    emit.metric(ds, "user-build", f"hnswlib, {ctx['threads']} threads", "build, the migration's M and "
                "ef_construction", peer_s, "s")
    emit.ratio(ds, "user-build", f"trelm auto migration / hnswlib {ctx['threads']}-thread build (time)", ratios,
               "lower", kind_of="auto_migration")
    emit.note(ds, "user-build", f"The migration built a graph with M {cfg['m']}, ef_construction "
                                f"{cfg['ef_construction']}, ef_search {cfg['ef_search']}; hnswlib was built with the "
                                "same M and ef_construction.")


def flat_rows(ctx):
    ds, dim, queries, peers, reps, emit, threads = (ctx[k] for k in
                                                    ("ds", "dim", "queries", "peers", "reps", "emit", "threads"))
    path = os.path.join(ctx["tmp"], "flat")
    db = filled(path, dim, lambda p, d: trelm.TrelmPython(p, d, "flat"), ctx["ids"], ctx["rows"], ctx["metas"])
    peers.ask("flat_open", os.path.join(path, "vectors.bin"))
    q = len(queries)
    single, batch = [None] * q, [None]

    def one(i):
        single[i] = db.search(queries[i], K)

    # Single queries are timed over a leading subset sized for about 0.3 s of trelm's scan, FAISS's
    # (one thread does the work of a single query) over at most the part of it that takes about 1 s.
    one(0)
    t0 = time.perf_counter()
    for i in range(min(q, 5)):
        one(i)
    per_query = (time.perf_counter() - t0) / min(q, 5)
    timed = max(min(q, 20), min(q, int(0.3 / per_query)))
    faiss_probe = peers.ask("faiss_single", 3)["qps"]
    faiss_timed = max(min(timed, 10), min(timed, int(1.0 * faiss_probe)))
    plain = f"plain {threads}-thread AVX-512 scan"
    faiss_single = f"FAISS IndexFlatIP single, OpenMP {threads}"
    runs = {name: [] for name in ("ours", "plain", "faiss", "ours_b", "faiss_b")}
    recall = {}

    def peer_step(name, *request):
        reply = peers.ask(*request)
        runs[name].append(reply["qps"])
        recall[name] = reply["recall"]

    steps = [lambda: runs["ours"].append(qps_of(timed, one)),
             lambda: peer_step("plain", "plain_single", timed),
             lambda: peer_step("faiss", "faiss_single", faiss_timed)]
    peer_step("plain", "plain_single", min(q, 5))  # untimed, so that no scan is timed cold
    runs["plain"].clear()
    for r in range(reps):
        for j in range(3):
            steps[(r + j) % 3]()

    def ours_batch():
        def call(_):
            batch[0] = db.search_batch(queries, K)
        runs["ours_b"].append(q * qps_of(1, call))

    for r in range(reps):
        in_turn(r % 2 == 0, ours_batch, lambda: peer_step("faiss_b", "faiss_batch"))
    ours_recall = recall_of(peers, single, timed, ctx["tmp"])
    batch_recall = recall_of(peers, batch[0], q, ctx["tmp"])
    differing = sum(1 for i in range(timed) if [h[0] for h in single[i]] != [h[0] for h in batch[0][i]])
    db = None

    emit.curve(ds, "user-flat", TRELM_SEARCH, "k", K, ours_recall, runs["ours"], queries_timed=timed)
    emit.curve(ds, "user-flat", plain, "k", K, recall["plain"], runs["plain"], queries_timed=timed)
    emit.curve(ds, "user-flat", faiss_single, "k", K, recall["faiss"], runs["faiss"], queries_timed=faiss_timed)
    emit.curve(ds, "user-flat", "trelm search_batch (module)", "k", K, batch_recall, runs["ours_b"], batch_size=q,
               differing_from_single=differing)
    emit.curve(ds, "user-flat", f"FAISS IndexFlatIP batch, OpenMP {threads}", "k", K, recall["faiss_b"],
               runs["faiss_b"], batch_size=q)
    ratio = lambda a, b: [x / y for x, y in zip(runs[a], runs[b])]  # noqa: E731
    emit.ratio(ds, "user-flat", f"trelm search / {plain} (QPS)", ratio("ours", "plain"), "higher",
               kind_of="flat_plain")
    emit.ratio(ds, "user-flat", f"trelm search / {faiss_single} (QPS)", ratio("ours", "faiss"), "higher",
               kind_of="flat_faiss_single")
    emit.ratio(ds, "user-flat", "trelm search_batch / FAISS IndexFlatIP batch (QPS)", ratio("ours_b", "faiss_b"),
               "higher", kind_of="flat_batch")
    emit.note(ds, "user-flat", f"Single queries: trelm over the first {timed} of {q} queries, the plain scan over the "
                               f"same, FAISS over the first {faiss_timed}; search_batch: all {q} queries in one call, "
                               f"whose results differed from the single searches' on {differing} of {timed} queries.")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--out", help="append JSON lines here")
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--threads", type=int, default=min(8, os.cpu_count() or 1))
    ap.add_argument("--quick", action="store_true", help="fewer queries and ef_search values, for a smoke run")
    ap.add_argument("--datasets", default=",".join(DATASETS))
    args = ap.parse_args()
    efs = [10, 50, 200] if args.quick else [10, 20, 50, 100, 200, 400]
    emit = Emitter(args.out)
    with tempfile.TemporaryDirectory(prefix="trelm-userbench-") as tmp:
        peers = Peers(args.build, tmp, args.threads, args.quick)
        try:
            for key in args.datasets.split(","):
                print(f"\n== {key} (through the Python module)", flush=True)
                info = peers.ask("load", key)
                if info.get("missing"):
                    print("  not available", flush=True)
                    continue
                dim = info["dim"]
                rows = rows_of(info["base"], dim)
                emit.emit({"kind": "user_dataset", "dataset": key, "title": info["title"], "n": info["n"],
                           "dim": dim, "queries": info["queries"]})
                ctx = {"ds": key, "dim": dim, "rows": rows, "queries": rows_of(info["query_file"], dim),
                       "ids": [str(i) for i in range(len(rows))], "metas": ["{}"] * len(rows), "peers": peers,
                       "reps": args.reps, "emit": emit, "tmp": tmp, "threads": args.threads}
                flat_rows(ctx)
                hnsw_rows(ctx, efs)
                if len(rows) >= 50000:
                    auto_rows(ctx)
                for sub in ("flat", "hnsw", "auto"):
                    shutil.rmtree(os.path.join(tmp, sub), ignore_errors=True)
        finally:
            peers.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())

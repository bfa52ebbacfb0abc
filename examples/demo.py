"""trelm end to end: a flat database in a temporary directory.

Adds 10,000 vectors with JSON metadata, searches one and many queries, reads metadata, deletes,
persists, then reopens the directory and searches again. Prints results and timings.
"""
import json
import random
import sys
import tempfile
import time

import trelm

DIM = 384
N = 10_000


def timed(label, fn):
    t0 = time.perf_counter()
    out = fn()
    print(f"{label:<28} {1000 * (time.perf_counter() - t0):9.2f} ms")
    return out


def main():
    rng = random.Random(7)
    centers = [[rng.gauss(0, 1) for _ in range(DIM)] for _ in range(50)]
    vectors, ids, metas = [], [], []
    for i in range(N):
        c = centers[i % len(centers)]
        vectors.append([x + rng.gauss(0, 0.3) for x in c])
        ids.append(f"doc-{i}")
        metas.append(json.dumps({"topic": i % len(centers), "title": f"Document {i}"}))

    with tempfile.TemporaryDirectory() as path:
        print(f"trelm {trelm.__version__}, database in {path}")
        db = trelm.TrelmPython(path, DIM, "flat")
        timed(f"add {N} vectors", lambda: db.add(ids, vectors, metas))
        print(repr(db))

        query = vectors[42]
        hits = timed("search k=5 (persists first)", lambda: db.search(query, 5))
        hits = timed("search k=5 (unchanged)", lambda: db.search(query, 5))
        for id_, score in hits:
            print(f"  {id_:<10} score={score:.6f}")
        batch = timed("search_batch 100 queries", lambda: db.search_batch(vectors[:100], 10))
        print(f"  first hits of the batch: {[hits[0][0] for hits in batch[:5]]}")

        print("get doc-42:", db.get("doc-42"))
        print("delete doc-42 ->", db.delete(["doc-42"]))
        print("search again:", [h[0] for h in db.search(query, 3)])
        timed("persist", db.persist)
        print("count:", db.count(), "ids:", len(db.get_all_ids()))
        del db

        db = timed("reopen", lambda: trelm.TrelmPython(path, DIM))
        print(repr(db))
        print("after reopening:", [(h[0], round(h[1], 6)) for h in db.search(query, 3)])
        print("get doc-7:", db.get("doc-7"))
    return 0


if __name__ == "__main__":
    sys.exit(main())

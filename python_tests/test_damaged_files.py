"""Every file trelm reads, damaged: missing, truncated, bit-flipped, replaced by random bytes, or
grown by a hole to more than the worker's address space.

Each damaged database is opened, searched, added to and persisted in a worker process with a
bounded address space and a watchdog, so a crash, a hang or a huge allocation shows up as the
case that caused it instead of taking pytest down. Only RuntimeError and ValueError may come
out; a damaged hnsw.graph may instead be dropped with its warning line, and damaged ivf/ files
with theirs, the database then serving the default untrained index until a persist rewrites them.

TRELM_LONG=1 tries every truncation and a few thousand flips per file (minutes); the default
run samples them and stays within CI time.
"""
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import zlib

import pytest

DIM = 128
N = 40
LONG = os.environ.get("TRELM_LONG") == "1"
CASE_SECONDS = 20
ADDRESS_SPACE = 3 << 30
IVF_NLIST = 4
GROWN_SIZE = 16 << 30


def vectors(n, seed):
    rng = random.Random(seed)
    return [[rng.gauss(0, 1) for _ in range(DIM)] for _ in range(n)]


def clustered(n, seed, centers):
    rng = random.Random(seed)
    cs = vectors(centers, seed + 1)
    return [[x + rng.gauss(0, 0.3) for x in cs[i % centers]] for i in range(n)]


# ---------------------------------------------------------------------------------------------
# Worker side: runs the cases of one plan, marking each before it starts.

def exercise(mode, path, query):
    """Runs every data path once; returns a list of faults (empty when the database behaved)."""
    import trelm

    faults = []

    def guarded(what, fn):
        try:
            return fn()
        except UnicodeError as e:  # a ValueError, but stored bytes that Python cannot read back
            faults.append(f"{what}: {type(e).__name__}: {e}")
            return None
        except (RuntimeError, ValueError):
            return None
        except BaseException as e:  # noqa: BLE001 - anything else is the fault we look for
            faults.append(f"{what}: {type(e).__module__}.{type(e).__name__}: {e}")
            return None

    def check_hits(what, hits, known):
        if hits is None:
            return
        for pair in hits:
            if not (isinstance(pair, tuple) and len(pair) == 2 and isinstance(pair[0], str)
                    and isinstance(pair[1], float)):
                faults.append(f"{what}: malformed hit {pair!r}")
            elif pair[0] not in known:
                faults.append(f"{what}: hit for unknown id {pair[0]!r}")

    persisted = False
    for round_ in range(2):
        db, warnings = with_stderr(lambda: guarded(f"open#{round_}", lambda: trelm.TrelmPython(path, DIM, mode)))
        ivf_refusals = warnings.count("Failed to load IVF index: ")
        if ivf_refusals > 1 or (ivf_refusals and persisted):
            # One line per refused set; and a persist after the fallback writes a set that loads.
            faults.append(f"open#{round_}: {ivf_refusals} IVF load warnings after persisted={persisted}: {warnings!r}")
        if db is None:
            return faults
        ids = guarded("get_all_ids", db.get_all_ids) or []
        known = set(ids) | {"fresh"}
        for i in ids[:3]:
            guarded("get", lambda: db.get(i))
        guarded("count", db.count)
        guarded("info", db.info)
        check_hits("search", guarded("search", lambda: db.search(query, 5)), known)
        for hits in guarded("search_batch", lambda: db.search_batch([query, query], 3)) or []:
            check_hits("search_batch", hits, known)
        if round_ == 0:
            guarded("add", lambda: db.add(["fresh"], [query], ['{"x":1}']))
            if ids:
                guarded("delete", lambda: db.delete([ids[0]]))
            persisted = guarded("persist", lambda: db.persist() or True) is True
        del db
    return faults


def with_stderr(fn):
    """(fn(), what the process wrote to file descriptor 2 meanwhile)."""
    sys.stderr.flush()
    saved = os.dup(2)
    with tempfile.TemporaryFile() as capture:
        os.dup2(capture.fileno(), 2)
        try:
            result = fn()
        finally:
            os.dup2(saved, 2)
            os.close(saved)
        capture.seek(0)
        return result, capture.read().decode(errors="replace")


def worker(plan_path, progress_path):
    import faulthandler
    import resource

    resource.setrlimit(resource.RLIMIT_AS, (ADDRESS_SPACE, ADDRESS_SPACE))
    with open(plan_path) as f:
        plan = json.load(f)
    fixture, work = plan["fixture"], plan["work"]
    originals = {}
    for folder, _, names in os.walk(fixture):
        for name in names:
            full = os.path.join(folder, name)
            originals[os.path.relpath(full, fixture)] = open(full, "rb").read()
    query = vectors(1, 99)[0]
    progress = open(progress_path, "a", buffering=1)
    # The watchdog writes to the real stderr even while a case captures descriptor 2.
    watchdog_out = os.fdopen(os.dup(2), "w")
    for case in plan["cases"]:
        progress.write(f"start {case['n']}\n")
        faulthandler.dump_traceback_later(CASE_SECONDS, exit=True, file=watchdog_out)
        shutil.rmtree(work, ignore_errors=True)
        os.makedirs(work)
        for name, data in originals.items():
            if name == case["file"]:
                data = damage(data, case)
                if data is None:
                    continue
            os.makedirs(os.path.dirname(os.path.join(work, name)), exist_ok=True)
            with open(os.path.join(work, name), "wb") as out:
                out.write(data)
                if name == case["file"] and case["kind"] == "grown":
                    out.truncate(GROWN_SIZE)  # a hole: no disk, but more than the address space
        faults = exercise(plan["mode"], work, query)
        faulthandler.cancel_dump_traceback_later()
        progress.write(json.dumps({"n": case["n"], "faults": faults}) + "\n")
    progress.write("done\n")


def damage(data, case):
    kind = case["kind"]
    if kind == "missing":
        return None
    if kind == "grown":
        return data
    if kind == "truncate":
        return data[: case["at"]]
    if kind == "flip":
        b = bytearray(data)
        for pos, bit in case["flips"]:
            b[pos] ^= 1 << bit
        return bytes(b)
    rng = random.Random(case["seed"])
    noise = bytes(rng.getrandbits(8) for _ in range(case["length"]))
    # Half the random files keep the real first bytes, so the header passes and the body is tested.
    return data[: case["keep"]] + noise


# ---------------------------------------------------------------------------------------------
# Test side.

def plan_cases(name, size, seed):
    rng = random.Random(seed)
    cases = []
    stride = 1 if LONG else max(1, size // 150)
    cuts = sorted(set(range(min(size, 64))) | set(range(0, size, stride)) | {size - 1})
    cases += [{"kind": "missing"}, {"kind": "grown"}]
    cases += [{"kind": "truncate", "at": at} for at in cuts if at < size]
    for _ in range(3000 if LONG else 120):
        span = 64 if rng.random() < 0.5 else size  # headers hold the counts and lengths
        flips = [(rng.randrange(min(span, size)), rng.randrange(8)) for _ in range(rng.choice([1, 1, 2, 8]))]
        cases.append({"kind": "flip", "flips": flips})
    for _ in range(400 if LONG else 20):
        keep = rng.choice([0, min(size, 24), min(size, 64)])
        cases.append({"kind": "random", "seed": rng.getrandbits(32), "keep": keep,
                      "length": rng.randrange(0, 2 * size + 64)})
    for n, c in enumerate(cases):
        c["file"], c["n"] = name, n
    return cases


def run_plan(mode, fixture, cases, scratch):
    """Runs the cases in workers, restarting after a death; returns (faults, cases run)."""
    faults, pending = [], list(cases)
    env = dict(os.environ, MALLOC_ARENA_MAX="2")
    while pending:
        plan_path = os.path.join(scratch, "plan.json")
        progress_path = os.path.join(scratch, "progress.txt")
        with open(plan_path, "w") as f:
            json.dump({"mode": mode, "fixture": fixture, "work": os.path.join(scratch, "db"), "cases": pending}, f)
        open(progress_path, "w").close()
        proc = subprocess.run([sys.executable, __file__, plan_path, progress_path], env=env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=3600)
        lines = open(progress_path).read().splitlines()
        finished, started = set(), None
        for line in lines:
            if line.startswith("start "):
                started = int(line.split()[1])
            elif line.startswith("{"):
                rec = json.loads(line)
                finished.add(rec["n"])
                faults += [f"{describe(cases[rec['n']])}: {x}" for x in rec["faults"]]
        if lines and lines[-1] == "done":
            break
        if started is None:
            raise AssertionError(f"worker failed to start: {proc.stderr.decode()[-2000:]}")
        tail = proc.stderr.decode(errors="replace")[-600:]
        faults.append(f"{describe(cases[started])}: worker died (exit {proc.returncode}): {tail}")
        pending = [c for c in pending if c["n"] not in finished and c["n"] != started]
    return faults


def describe(case):
    detail = {k: v for k, v in case.items() if k not in ("file", "n")}
    return f"{case['file']} {detail}"


def build_fixture(kind, path):
    import trelm

    # IVF gets one cluster per partition, so that every partition file holds records to damage.
    vs = clustered(N, 7, IVF_NLIST) if kind == "ivf" else vectors(N, 7)
    ids = [f"v{i}" for i in range(N)]
    metas = ['{"i":%d}' % i for i in range(N)]
    if kind == "hnsw":
        db = trelm.TrelmPython.new_hnsw(path, DIM, 8, 40, 20)
    elif kind == "ivf":
        db = trelm.TrelmPython(path, DIM, "ivf")
        db.configure_ivf(nlist=IVF_NLIST, nprobe=2)
    elif kind == "sq8":
        db = trelm.TrelmPython.new_scalar_quantized(path, DIM, vs)
    else:
        db = trelm.TrelmPython.new_product_quantized(path, DIM, vectors(300, 8))
    db.add(ids, vs, metas)
    if kind == "ivf":
        db.train_ivf()
    db.persist()
    assert db.search(vs[3], 1)[0][0] == "v3"
    del db
    if kind == "ivf":
        empty_graph = 62  # bytes of a graph file without nodes
        sizes = [os.path.getsize(os.path.join(path, "ivf", "partitions", f"part_{p}.graph")) for p in range(IVF_NLIST)]
        assert min(sizes) > empty_graph, sizes


FILES = [
    ("hnsw", "hnsw", "vectors.bin"),
    ("hnsw", "hnsw", "hnsw.graph"),
    ("hnsw", "hnsw", "metadata.db"),
    ("sq8", "sq8", "sq8_vectors.bin"),
    ("sq8", "sq8", "scalar_quantizer.bin"),
    ("sq8", "sq8", "metadata.db"),
    ("pq", "pq", "quantized_vectors.bin"),
    ("pq", "pq", "codebooks.bin"),
    ("ivf", "ivf", "ivf/config.json"),
    ("ivf", "ivf", "ivf/centroids.bin"),
] + [("ivf", "ivf", f"ivf/partitions/part_{p}.graph") for p in range(IVF_NLIST)]


@pytest.fixture(scope="module")
def fixtures(tmp_path_factory):
    root = tmp_path_factory.mktemp("damaged-fixtures")
    made = {}
    for kind in {k for k, _, _ in FILES}:
        made[kind] = str(root / kind)
        build_fixture(kind, made[kind])
    return made


@pytest.mark.parametrize("kind,mode,name", FILES, ids=[f"{k}-{n}" for k, _, n in FILES])
def test_damaged_file_never_crashes(fixtures, kind, mode, name):
    fixture = fixtures[kind]
    size = os.path.getsize(os.path.join(fixture, name))
    cases = plan_cases(name, size, seed=zlib.crc32(name.encode()))
    base = "/dev/shm" if os.path.isdir("/dev/shm") else None  # persist syncs after every case
    scratch = tempfile.mkdtemp(prefix="trelm-damaged-", dir=base)
    try:
        faults = run_plan(mode, fixture, cases, scratch)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    assert not faults, f"{len(faults)} of {len(cases)} cases misbehaved:\n" + "\n".join(faults[:15])


@pytest.mark.parametrize("kind", ["hnsw", "ivf"])
def test_undamaged_fixture_passes_through_the_worker(fixtures, tmp_path, kind):
    # The harness itself must not report faults for a file left as it is.
    case = {"kind": "flip", "flips": [], "file": "vectors.bin", "n": 0}
    assert run_plan(kind, fixtures[kind], [case], str(tmp_path)) == []


PQ_BOOK = 8 + 256 * (8 + 4 * 8)  # one codebook of codebooks.bin at DIM 128: count, then 256 centroids of 8


@pytest.mark.parametrize("kind,name,offset,value,message", [
    ("sq8", "scalar_quantizer.bin", 8 + 4 * 5, float("nan"), "scalar_quantizer.bin is damaged: minimum 5 is not a finite number"),
    ("sq8", "scalar_quantizer.bin", 16 + 4 * (DIM + 9), float("-inf"), "scalar_quantizer.bin is damaged: maximum 9 is not a finite number"),
    ("pq", "codebooks.bin", 32 + 2 * PQ_BOOK + 8 + 3 * 40 + 8 + 4 * 4, float("inf"), "Failed to load codebooks.bin"),
], ids=["sq8-min-nan", "sq8-max-inf", "pq-inf"])
def test_stored_value_that_is_not_finite_is_damage(fixtures, tmp_path, kind, name, offset, value, message):
    # Such a quantizer made every later score NaN.
    import struct

    import trelm

    path = str(tmp_path / "db")
    shutil.copytree(fixtures[kind], path)
    with open(os.path.join(path, name), "r+b") as f:
        f.seek(offset)
        f.write(struct.pack("<f", value))
    with pytest.raises(RuntimeError) as e:
        trelm.TrelmPython(path, DIM, kind)
    assert str(e.value) == "Database init failed: " + message


def test_id_that_is_not_utf8_is_dropped_not_raised(fixtures, tmp_path):
    # A flipped bit in the ids table once made every get_all_ids() raise UnicodeDecodeError.
    import sqlite3

    import trelm

    path = str(tmp_path / "db")
    shutil.copytree(fixtures["hnsw"], path)
    with sqlite3.connect(os.path.join(path, "metadata.db")) as con:
        bad = [(bytes([0x76, 0xB1]), 1), (b"\xed\xa0\x80", 2), (b"\xc0\xaf", 3), (b"\xf4\x90\x80\x80", 4)]
        con.executemany("UPDATE ids SET id = ? WHERE key = ?", bad)
    con.close()
    db = trelm.TrelmPython(path, DIM, "hnsw")
    ids = db.get_all_ids()
    assert sorted(ids) == sorted(f"v{i}" for i in range(N) if i not in (1, 2, 3, 4))
    assert {h[0] for h in db.search(vectors(N, 7)[1], N)} <= set(ids)


def test_metadata_that_is_not_utf8_is_a_runtime_error(fixtures, tmp_path):
    import sqlite3

    import trelm

    path = str(tmp_path / "db")
    shutil.copytree(fixtures["hnsw"], path)
    with sqlite3.connect(os.path.join(path, "metadata.db")) as con:
        con.execute("UPDATE metadata SET value = ? WHERE key = 5", (b'{"__id__":"v5","i":\xa2}',))
    con.close()
    db = trelm.TrelmPython(path, DIM, "hnsw")
    with pytest.raises(RuntimeError) as e:
        db.get("v5")
    assert str(e.value) == "Stored metadata of record 5 is damaged"
    assert db.get("v6") == '{"__id__":"v6","i":6}'


if __name__ == "__main__":
    worker(sys.argv[1], sys.argv[2])

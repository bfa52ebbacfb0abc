"""Many Python threads calling every method of TrelmPython objects at once.

A call that meets another call's borrow of the same object is refused with the documented
RuntimeError ("Already borrowed" for the mutating calls, "Already mutably borrowed" for the
readers); nothing else may go wrong. Every add that returned is found afterwards (its metadata by
get, its vector by search), every delete that returned stays deleted, a refused add leaves no
trace, and all of it holds again after persist and reopening.

The threads run in a child process, so that a crash or a hang fails the test (with the child's
stack dump) instead of taking pytest down or stopping CI. TRELM_LONG=1 runs each storm for
20 seconds instead of under one.
"""
import array
import faulthandler
import itertools
import json
import os
import pathlib
import random
import re
import subprocess
import sys
import tempfile
import threading
import time
import traceback

DIM = 128
LONG = os.environ.get("TRELM_LONG") == "1"
SECONDS = 20.0 if LONG else 0.6
MODES = ["flat", "hnsw", "sq8", "pq", "ivf"]
SHARED_REFUSAL = "Already mutably borrowed"
EXCLUSIVE_REFUSAL = "Already borrowed"
READERS = {"get", "count", "get_all_ids", "info", "repr"}
NOT_IVF = "IVF Training failed: IVF mode not enabled. Call set_mode(IndexMode::Ivf) first."
# Every method; the storms check each of them got through at least once.
WEIGHTS = {
    "add": 6, "search": 4, "search_batch": 2, "get": 4, "delete": 2, "get_all_ids": 1, "count": 2,
    "persist": 1, "info": 1, "repr": 1, "set_mode": 0.5, "configure_ivf": 0.4, "train_ivf": 0.4,
}
# set_mode words that leave each kind of database as it is; a PQ database has none.
SAME_MODE = {"flat": "flat", "hnsw": "hnsw", "sq8": "sq8", "pq": None, "ivf": "ivf"}
REPR = re.compile(r"Trelm\(dimension=128, mode='\w+', vectors=\d+(, memory=\d+MB, compression=[\d.]+x)?\)")


def vector_of(ident):
    rng = random.Random(ident)
    return [rng.gauss(0, 1) for _ in range(DIM)]


def meta_of(ident):
    return json.dumps({"src": ident, "n": len(ident)})


class PythonRow:
    """A vector whose conversion runs Python code, so the GIL can move to another thread while
    the call converting it holds its borrow."""

    def __init__(self, values):
        self.values = values

    def __len__(self):
        return len(self.values)

    def __getitem__(self, i):
        return self.values[i]


def row_form(values, rng):
    form = rng.randrange(3)
    if form == 0:
        return values
    if form == 1:
        return array.array("f", values)
    return PythonRow(values)


# ---------------------------------------------------------------------------------------------
# Child side: the storm and the checks after it.

def open_new(path, mode):
    import trelm

    seed = [vector_of(f"train{i}") for i in range(300)]
    if mode == "hnsw":
        return trelm.TrelmPython.new_hnsw(path, DIM, 16, 100, 100)
    if mode == "sq8":
        return trelm.TrelmPython.new_scalar_quantized(path, DIM, seed)
    if mode == "pq":
        return trelm.TrelmPython.new_product_quantized(path, DIM, seed)
    db = trelm.TrelmPython(path, DIM, mode)
    if mode == "ivf":
        db.configure_ivf(nlist=4, nprobe=4)  # every partition probed: a stored vector is always found
    return db


REFUSED = object()


class Ledger:
    """What the threads of one database saw return; touched only under its lock."""

    def __init__(self, mode):
        self.mode = mode
        self.lock = threading.Lock()
        self.attempted = set()  # every id ever passed to add
        self.alive = set()      # ids whose add returned, not deleted since
        self.removed = {}       # id -> serial of the delete that returned it
        self.removals = 0
        self.never = set()      # ids of refused adds
        self.offered = 0        # rows of every add that started
        self.appended = 0       # rows of every add that returned
        self.done = dict.fromkeys(WEIGHTS, 0)
        self.refused = dict.fromkeys(WEIGHTS, 0)
        self.walks = 0          # graph searches for a live id
        self.missed = 0         # ... that did not find it


def check_found(mode, ident, hits):
    """A stored vector that search_batch (an exact scan in every mode) or a flat or SQ8 search
    was given as its own query is found: first with a score of ~1, or among the first ten where
    PQ codes are compared."""
    if mode == "pq":
        assert ident in [h[0] for h in hits], (mode, ident, hits)
    else:
        floor = 0.95 if mode == "sq8" else 0.999  # SQ8 codes clip what lies outside the training range
        assert hits and hits[0][0] == ident and hits[0][1] > floor, (mode, ident, hits[:3])


def graph_found(ident, hits):
    names = [h[0] for h in hits]
    return ident in names and hits[names.index(ident)][1] > 0.999


# search walks a graph in these modes, and a graph walk may miss (search_batch scans exactly).
GRAPH_MODES = {"hnsw", "ivf"}
# Misses allowed to the graph walks of one storm: far more than a sound graph of these parameters
# gives (next to none among 10k random vectors), far fewer than a broken one does.
GRAPH_MISS_RATE = 0.05


class Client:
    def __init__(self, db, ledger, tag, seed):
        self.db, self.ledger, self.tag = db, ledger, tag
        self.mode = ledger.mode
        self.rng = random.Random(seed)
        self.own = []       # this thread's live ids: nobody else deletes them
        self.own_gone = []
        self.serial = 0

    def attempt(self, name, call, expect=None):
        """Runs one call; a borrow refusal is counted and gives REFUSED. `expect` is the
        (type, text) of an error this call documents for this kind of database."""
        try:
            value = call()
        except RuntimeError as e:
            if str(e) == (SHARED_REFUSAL if name in READERS else EXCLUSIVE_REFUSAL):
                with self.ledger.lock:
                    self.ledger.refused[name] += 1
                return REFUSED
            if expect is None or type(e) is not expect[0] or str(e) != expect[1]:
                raise
            value = None
        except ValueError as e:
            if expect is None or str(e) != expect[1]:
                raise
            value = None
        with self.ledger.lock:
            self.ledger.done[name] += 1
        return value

    def check_hits(self, hits, k, mark):
        led = self.ledger
        assert isinstance(hits, list) and len(hits) <= k, hits
        for h in hits:
            assert type(h) is tuple and len(h) == 2 and type(h[0]) is str and type(h[1]) is float, h
        assert all(a[1] >= b[1] for a, b in zip(hits, hits[1:])), hits
        with led.lock:
            for ident, _ in hits:
                assert ident in led.attempted and ident not in led.never, ("phantom hit", ident)
                assert led.removed.get(ident, mark + 1) > mark, ("deleted id returned", ident)

    def add(self):
        n = self.rng.randint(1, 6)
        ids = [f"{self.tag}-{self.serial + j}" for j in range(n)]
        self.serial += n
        rows = [row_form(vector_of(i), self.rng) for i in ids]
        with self.ledger.lock:
            self.ledger.attempted.update(ids)
            self.ledger.offered += n
        got = self.attempt("add", lambda: self.db.add(ids, rows, [meta_of(i) for i in ids]))
        with self.ledger.lock:
            if got is REFUSED:
                self.ledger.never.update(ids)
                return
            self.ledger.appended += n
            self.ledger.alive.update(ids)
        assert got == n
        self.own.extend(ids)

    def search(self):
        k = 10
        ident = self.rng.choice(self.own) if self.own else None
        query = row_form(vector_of(ident or f"{self.tag}-query"), self.rng)
        mark = self.ledger.removals
        hits = self.attempt("search", lambda: self.db.search(query, k))
        if hits is REFUSED:
            return
        self.check_hits(hits, k, mark)
        if ident is None:
            return
        if self.mode in GRAPH_MODES:
            with self.ledger.lock:
                self.ledger.walks += 1
                self.ledger.missed += not graph_found(ident, hits)
        else:
            check_found(self.mode, ident, hits)

    def search_batch(self):
        k = 10
        idents = [self.rng.choice(self.own) for _ in range(self.rng.randint(1, 4))] if self.own else []
        mark = self.ledger.removals
        lists = self.attempt("search_batch",
                             lambda: self.db.search_batch([row_form(vector_of(i), self.rng) for i in idents], k))
        if lists is REFUSED:
            return
        assert isinstance(lists, list) and len(lists) == len(idents)
        for ident, hits in zip(idents, lists):
            self.check_hits(hits, k, mark)
            check_found(self.mode, ident, hits)

    def get(self):
        if self.own_gone and self.rng.random() < 0.3:
            ident = self.rng.choice(self.own_gone)
            self.attempt("get", lambda: self.db.get(ident), (ValueError, f"ID not found: {ident}"))
            return
        if not self.own:
            return
        ident = self.rng.choice(self.own)
        text = self.attempt("get", lambda: self.db.get(ident))
        if text is not REFUSED:
            assert json.loads(text) == {"__id__": ident, **json.loads(meta_of(ident))}, (ident, text)

    def delete(self):
        if not self.own:
            return
        chosen = self.rng.sample(self.own, min(len(self.own), self.rng.randint(1, 3)))
        unknown = [f"{self.tag}-unknown"] if self.rng.random() < 0.3 else []
        got = self.attempt("delete", lambda: self.db.delete(chosen + unknown))
        if got is REFUSED:
            return
        assert got == len(chosen)
        with self.ledger.lock:
            self.ledger.removals += 1
            for ident in chosen:
                self.ledger.removed[ident] = self.ledger.removals
                self.ledger.alive.discard(ident)
        for ident in chosen:
            self.own.remove(ident)
        self.own_gone.extend(chosen)

    def get_all_ids(self):
        mark = self.ledger.removals
        mine = list(self.own)
        ids = self.attempt("get_all_ids", self.db.get_all_ids)
        if ids is REFUSED:
            return
        assert isinstance(ids, list) and all(type(i) is str for i in ids)
        present = set(ids)
        assert len(present) == len(ids), "an id listed twice"
        assert not set(mine) - present, ("live ids missing", sorted(set(mine) - present)[:5])
        self.check_hits([(i, 0.0) for i in ids], len(ids), mark)

    def count(self):
        floor = self.ledger.appended
        n = self.attempt("count", self.db.count)
        if n is not REFUSED:
            assert floor <= n <= self.ledger.offered, (floor, n, self.ledger.offered)

    def persist(self):
        assert self.attempt("persist", self.db.persist) in (None, REFUSED)

    def info(self):
        text = self.attempt("info", self.db.info)
        assert text is REFUSED or REPR.fullmatch(text), text

    def repr(self):
        text = self.attempt("repr", lambda: repr(self.db))
        assert text is REFUSED or REPR.fullmatch(text), text

    def set_mode(self):
        word = SAME_MODE[self.mode]
        if word is None:
            self.attempt("set_mode", lambda: self.db.set_mode("pq"), (ValueError, "Invalid mode: pq"))
        else:
            assert self.attempt("set_mode", lambda: self.db.set_mode(word)) in (None, REFUSED)

    def configure_ivf(self):
        assert self.attempt("configure_ivf", lambda: self.db.configure_ivf(nlist=4, nprobe=4)) in (None, REFUSED)

    def train_ivf(self):
        expect = None if self.mode == "ivf" else (RuntimeError, NOT_IVF)
        assert self.attempt("train_ivf", self.db.train_ivf, expect) in (None, REFUSED)

    def run(self, deadline, errors):
        names, weights = list(WEIGHTS), list(WEIGHTS.values())
        try:
            while time.monotonic() < deadline:
                getattr(self, self.rng.choices(names, weights)[0])()
        except BaseException:
            errors.append(f"{self.tag} ({self.mode}):\n{traceback.format_exc()}")


def churn(path, deadline, errors):
    """Opens, fills, persists and closes a database of its own over and over, each time finding
    what the previous rounds left."""
    import trelm

    try:
        for round_ in itertools.count():
            if time.monotonic() >= deadline:
                return
            db = trelm.TrelmPython(path, DIM)
            assert db.count() == 3 * round_
            assert sorted(db.get_all_ids()) == sorted(f"c{r}-{j}" for r in range(round_) for j in range(3))
            ids = [f"c{round_}-{j}" for j in range(3)]
            db.add(ids, [vector_of(i) for i in ids], [meta_of(i) for i in ids])
            db.persist()
            del db
    except BaseException:
        errors.append(f"churn:\n{traceback.format_exc()}")


def verify(db, ledger, rng):
    led = ledger
    ids = db.get_all_ids()
    assert len(ids) == len(set(ids)), "an id listed twice"
    present = set(ids)
    assert not led.alive - present, ("returned adds lost", sorted(led.alive - present)[:10])
    assert not present & set(led.removed), ("deleted ids came back", sorted(present & set(led.removed))[:10])
    assert not present & led.never, ("refused adds stored", sorted(present & led.never)[:10])
    assert present == led.alive
    assert db.count() == led.appended
    for ident in led.alive:
        assert json.loads(db.get(ident)) == {"__id__": ident, **json.loads(meta_of(ident))}, ident
    for ident in rng.sample(sorted(set(led.removed) | led.never), min(200, len(led.removed) + len(led.never))):
        try:
            db.get(ident)
        except ValueError as e:
            assert str(e) == f"ID not found: {ident}"
        else:
            raise AssertionError(f"get({ident!r}) of a deleted or refused id returned")
    sample = rng.sample(sorted(led.alive), min(400, len(led.alive)))
    for start in range(0, len(sample), 100):
        part = sample[start:start + 100]
        for ident, hits in zip(part, db.search_batch([vector_of(i) for i in part], 10)):
            check_found(led.mode, ident, hits)
    for ident in rng.sample(sorted(led.removed), min(200, len(led.removed))):
        assert ident not in [h[0] for h in db.search(vector_of(ident), 10)], ident
    if led.mode in GRAPH_MODES:
        missed = sum(not graph_found(i, db.search(vector_of(i), 10)) for i in sample[:200])
        assert missed <= GRAPH_MISS_RATE * min(200, len(sample)), f"graph walks missed {missed} of 200 live ids"


def storm(plan_path):
    import trelm

    with open(plan_path) as f:
        plan = json.load(f)
    # Thread switches every 100 us instead of every 5 ms: far more interleavings per second.
    sys.setswitchinterval(1e-4)
    faulthandler.dump_traceback_later(plan["hang_after"], exit=True)
    rng = random.Random(plan["seed"])
    dbs = []
    for i, mode in enumerate(plan["modes"]):
        path = os.path.join(plan["dir"], f"db{i}-{mode}")
        dbs.append((path, mode, open_new(path, mode), Ledger(mode)))
    errors = []
    deadline = time.monotonic() + plan["seconds"]
    threads = [
        threading.Thread(target=Client(db, ledger, f"t{i}.{t}", rng.random()).run, args=(deadline, errors))
        for i, (_, _, db, ledger) in enumerate(dbs) for t in range(plan["threads"])
    ]
    if plan["churn"]:
        threads.append(threading.Thread(target=churn, args=(os.path.join(plan["dir"], "churn"), deadline, errors)))
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        sys.exit("\n".join(errors))

    del threads  # a finished thread drops its client, and with it the client's database
    summary = []
    while dbs:
        path, mode, db, ledger = dbs.pop(0)
        verify(db, ledger, rng)
        db.persist()
        del db
        verify(trelm.TrelmPython(path, DIM, mode), ledger, rng)
        assert ledger.missed <= GRAPH_MISS_RATE * ledger.walks, f"graph walks missed {ledger.missed} of {ledger.walks}"
        summary.append({"mode": mode, "done": ledger.done, "refused": ledger.refused, "alive": len(ledger.alive),
                        "removed": len(ledger.removed), "walks": ledger.walks, "missed": ledger.missed})
    faulthandler.cancel_dump_traceback_later()
    with open(plan["summary"], "w") as f:
        json.dump(summary, f)


if __name__ == "__main__":
    storm(sys.argv[1])
    sys.exit()

# ---------------------------------------------------------------------------------------------
# Test side. pytest is imported only here: the storm's child process has no use for it, and
# importing it would take most of a CI-length storm.

import pytest  # noqa: E402


@pytest.fixture
def scratch():
    """Where the storms keep their databases: in memory where the machine has /dev/shm, because
    every search persists first, and a disk's syncs (taken with the GIL held) would leave the
    threads few calls per second to interleave."""
    base = "/dev/shm" if os.access("/dev/shm", os.W_OK) else None
    with tempfile.TemporaryDirectory(prefix="trelm-storm-", dir=base) as d:
        yield pathlib.Path(d)


def run_storm(tmp_path, scratch, modes, threads, churn_too=False):
    hang_after = SECONDS + 120
    plan = {"dir": str(scratch), "modes": modes, "threads": threads, "seconds": SECONDS, "churn": churn_too,
            "seed": random.randrange(2**32), "hang_after": hang_after, "summary": str(tmp_path / "summary.json")}
    plan_path = tmp_path / "plan.json"
    plan_path.write_text(json.dumps(plan))
    try:
        proc = subprocess.run([sys.executable, __file__, str(plan_path)], capture_output=True, text=True,
                              timeout=hang_after + 30)
    except subprocess.TimeoutExpired as e:
        pytest.fail(f"storm hung and did not stop itself (seed {plan['seed']}): {str(e.stderr)[-4000:]}")
    assert proc.returncode == 0, f"storm failed (seed {plan['seed']}, exit {proc.returncode}):\n{proc.stderr[-6000:]}"
    return json.loads((tmp_path / "summary.json").read_text())


@pytest.mark.parametrize("mode", MODES)
def test_threads_sharing_one_object(tmp_path, scratch, mode):
    [summary] = run_storm(tmp_path, scratch, [mode], threads=6)
    assert all(n > 0 for n in summary["done"].values()), summary["done"]
    # Searches release the GIL while holding their borrow: with six threads some calls meet it.
    assert sum(summary["refused"].values()) > 0, summary["refused"]


def test_threads_on_objects_of_every_mode_at_once(tmp_path, scratch):
    summaries = run_storm(tmp_path, scratch, MODES, threads=3, churn_too=True)
    for name in WEIGHTS:
        assert sum(s["done"][name] for s in summaries) > 0, (name, summaries)


# ---- the GIL is released where the binding says -------------------------------------------------

LONG_CALLS = ["search", "search_batch", "train_ivf"]


@pytest.mark.parametrize("long_call", LONG_CALLS)
def test_a_long_call_on_one_object_lets_another_object_work(tmp_path, long_call):
    import trelm

    rng = random.Random(7)
    busy = trelm.TrelmPython(str(tmp_path / "busy"), DIM, "ivf" if long_call == "train_ivf" else "flat")
    if long_call == "train_ivf":
        busy.configure_ivf(nlist=16, nprobe=2)
    rows = [array.array("f", [rng.gauss(0, 1) for _ in range(DIM)]) for _ in range(500)]
    # A scan must outlast the other object's three calls, or the proof that they returned inside
    # it comes too rarely to count on: a scan of as many records as train_ivf is given is too short.
    n = 5000 if long_call == "train_ivf" else 200000
    busy.add([f"v{i}" for i in range(n)], [rows[i % 500] for i in range(n)], ["{}"] * n)
    busy.persist()
    queries = [rows[i] for i in range(64)]
    call = {"search": lambda: busy.search(rows[0], 10),
            "search_batch": lambda: busy.search_batch(queries, 10),
            "train_ivf": busy.train_ivf}[long_call]
    other = trelm.TrelmPython(str(tmp_path / "other"), DIM)

    stop = threading.Event()
    returned = [0]
    failures = []

    def keep_busy():
        try:
            while not stop.is_set():
                call()
                returned[0] += 1
        except BaseException:
            failures.append(traceback.format_exc())

    def busy_is_borrowed():
        try:
            busy.count()
        except RuntimeError as e:
            assert str(e) == SHARED_REFUSAL
            return True
        return False

    worker = threading.Thread(target=keep_busy, daemon=True)
    # A call that never returns while holding the GIL would stop this thread too: end the run
    # (with every thread's stack) rather than leave CI hanging.
    faulthandler.dump_traceback_later(420, exit=True)
    worker.start()
    proofs, j = 0, 0
    try:
        # Generous: on a machine busy with other tests' disk writes, the other object's persist
        # waits on the disk, and a proof comes only now and then.
        deadline = time.monotonic() + 240
        while proofs < 3 and time.monotonic() < deadline and worker.is_alive():
            before = returned[0]
            # The busy object is borrowed while this thread runs: its call let go of the GIL.
            if not busy_is_borrowed():
                continue
            ident = f"o{j}"
            j += 1
            assert other.add([ident], [rows[j % 500]], ['{"j": %d}' % j]) == 1
            assert other.get(ident) == '{"__id__":"%s","j":%d}' % (ident, j)
            assert other.search(rows[j % 500], 1)[0][1] > 0.999
            # ...and the other object's calls all returned inside that one long call.
            if busy_is_borrowed() and returned[0] == before:
                proofs += 1
    finally:
        stop.set()
        worker.join(timeout=120)
        faulthandler.cancel_dump_traceback_later()
    assert not worker.is_alive(), "the long call did not return"
    assert not failures, failures[0]
    assert proofs == 3, f"no call on another object completed inside a running {long_call}"


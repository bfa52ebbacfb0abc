"""Persist and add on a file system that runs out of space part-way.

Each database lives on a small tmpfs of its own. Rounds of adds and deletes are persisted after
the file system was filled up to a few pages; a persist that runs out of space must raise a
RuntimeError that says so, and must leave on disk everything that the last successful persist
had saved: reopened, the database holds those ids with their metadata and vectors (and of the
changes since, nothing but what its close itself could save). Once space is freed, a persist of
the same object saves everything it holds. An add that runs out of space raises and leaves no
record, text or id behind.

Mounting needs root (CAP_SYS_ADMIN); elsewhere the tests are skipped.
"""
import array
import errno
import gc
import json
import os
import random
import re
import subprocess

import pytest

import trelm

DIM = 128
PAGE = 4096
FS_BYTES = 32 << 20
MODES = ["flat", "hnsw", "sq8", "pq", "ivf"]
# Pages left free when persist runs: from none at all, through room for a journal or a few
# records but not for everything a persist writes, to more than most persists need.
ROOMS = [0, 1, 2, 3, 5, 8, 13, 21, 34]
NO_SPACE = re.compile(r"Persist failed: .*(No space left on device \(os error 28\)|database or disk is full)")


def vector_of(ident):
    rng = random.Random(ident)
    return [rng.gauss(0, 1) for _ in range(DIM)]


def meta_of(ident):
    return json.dumps({"src": ident, "n": len(ident)})


@pytest.fixture
def small_fs(tmp_path):
    """A fresh tmpfs of FS_BYTES; unmounted afterwards whatever the test did."""
    mount_point = tmp_path / "fs"
    mount_point.mkdir()
    try:
        done = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={FS_BYTES},mode=0700", "tmpfs", str(mount_point)],
                              capture_output=True, text=True)
    except FileNotFoundError:
        pytest.skip("cannot mount a tmpfs here: no mount command")
    if done.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs here (root with CAP_SYS_ADMIN needed): {done.stderr.strip()}")
    try:
        yield mount_point
    finally:
        gc.collect()  # a database still referenced from a failed test's frame would keep the mount busy
        if subprocess.run(["umount", str(mount_point)], capture_output=True).returncode != 0:
            subprocess.run(["umount", "-l", str(mount_point)], check=True)


class Filler:
    """Takes the file system's free space, all but `room` pages of it, and gives it back."""

    def __init__(self, mount_point):
        self.path = mount_point / "filler"

    def fill(self, room):
        fd = os.open(self.path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
        try:
            for chunk in (1 << 20, PAGE):
                block = b"\xa5" * chunk
                while True:
                    try:
                        os.write(fd, block)
                    except OSError as e:
                        assert e.errno == errno.ENOSPC, e
                        break
            # A short write can end the file inside a page: cut back to whole pages first.
            size = os.fstat(fd).st_size
            os.ftruncate(fd, max(0, size - size % PAGE - room * PAGE))
        finally:
            os.close(fd)
        st = os.statvfs(self.path)
        assert st.f_bavail * st.f_frsize == room * PAGE

    def free(self):
        self.path.unlink(missing_ok=True)


def create(path, mode):
    seed = [vector_of(f"train{i}") for i in range(300)]
    if mode == "hnsw":
        return trelm.TrelmPython.new_hnsw(path, DIM, 8, 40, 64)
    if mode == "sq8":
        return trelm.TrelmPython.new_scalar_quantized(path, DIM, seed)
    if mode == "pq":
        return trelm.TrelmPython.new_product_quantized(path, DIM, seed)
    db = trelm.TrelmPython(path, DIM, mode)
    if mode == "ivf":
        db.configure_ivf(nlist=4, nprobe=4)  # every partition probed: a stored vector is always found
    return db


def check_found(mode, ident, hits):
    """A stored vector that search_batch (an exact scan in every mode) was given as its own query
    is found: first with a score of ~1, or among the first ten where PQ codes are compared."""
    if mode == "pq":
        assert ident in [h[0] for h in hits], (mode, ident, hits)
    else:
        floor = 0.95 if mode == "sq8" else 0.999  # SQ8 codes clip what lies outside the training range
        assert hits and hits[0][0] == ident and hits[0][1] > floor, (mode, ident, hits[:3])


def check_holds(db, mode, expected, gone, search=True):
    """The database holds exactly `expected`, each id with its metadata and (when `search`) its
    vector; no id of `gone` is found by its own vector."""
    assert sorted(db.get_all_ids()) == sorted(expected)
    for ident in expected:
        assert json.loads(db.get(ident)) == {"__id__": ident, **json.loads(meta_of(ident))}, ident
    if not search:
        return
    idents = sorted(expected)
    for ident, hits in zip(idents, db.search_batch([vector_of(i) for i in idents], 10)):
        check_found(mode, ident, hits)
    for ident in sorted(gone)[:20]:
        assert ident not in [h[0] for h in db.search(vector_of(ident), 10)], ident


def add(db, ids):
    return db.add(ids, [vector_of(i) for i in ids], [meta_of(i) for i in ids])


@pytest.mark.parametrize("mode", MODES)
def test_persist_on_a_full_file_system(small_fs, mode):
    path = str(small_fs / "db")
    filler = Filler(small_fs)
    db = create(path, mode)
    first = [f"a{i}" for i in range(200)]
    add(db, first)
    if mode == "ivf":
        db.train_ivf()
    db.persist()
    saved = set(first)  # what the last successful persist wrote
    held = set(first)   # what the object holds
    gone = set()
    failures = 0
    rng = random.Random(mode)

    for round_, room in enumerate(ROOMS):
        new = [f"r{round_}-{j}" for j in range(40)]
        add(db, new)
        dropped = rng.sample(sorted(held), 10)
        assert db.delete(dropped) == 10
        held = (held | set(new)) - set(dropped)
        gone |= set(dropped)
        count = db.count()
        filler.fill(room)

        # An add on the full file system either succeeds or leaves nothing behind.
        late = [f"late{round_}-{j}" for j in range(100)]
        try:
            add(db, late)
        except RuntimeError as e:
            assert str(e).startswith("Add failed: "), e
            assert db.count() == count
            for ident in late:
                with pytest.raises(ValueError, match=f"^ID not found: {ident}$"):
                    db.get(ident)
        else:
            held |= set(late)

        try:
            db.persist()
        except RuntimeError as e:
            assert NO_SPACE.fullmatch(str(e)), e
            failures += 1
            # The object still holds everything, for a later persist to save.
            check_holds(db, mode, held, gone, search=False)
            if round_ % 2:
                # Closed while the file system is still full and reopened: what the last persist
                # saved is there, and of the changes since, what the close managed to save (it
                # commits the metadata once more, errors dropped).
                del db
                gc.collect()
                db = trelm.TrelmPython(path, DIM, mode)
                present = set(db.get_all_ids())
                lost, unknown = (saved & held) - present, present - (saved | held)
                assert not lost and not unknown, (sorted(lost)[:5], sorted(unknown)[:5])
                held, gone = present, (gone | saved) - present
                check_holds(db, mode, held, gone, search=False)
        filler.free()
        db.persist()
        saved = set(held)
        check_holds(db, mode, held, gone)

    assert failures > 0, "no persist ran out of space: the rooms are too large for this mode"
    db.persist()
    del db
    gc.collect()
    check_holds(trelm.TrelmPython(path, DIM, mode), mode, held, gone)


def pages_for(path, extra):
    """Pages that `extra` more bytes at the end of the file at `path` take."""
    size = os.path.getsize(path)
    return -(-(size + extra) // PAGE) - -(-size // PAGE)


ADD_CASES = [
    # mode, rows in the add, pages left free (given the directory)
    ("flat", 100, lambda d: 0),  # the records cannot be written
    ("hnsw", 100, lambda d: 0),
    ("pq", 1000, lambda d: 0),
    # Room for the records, none for the metadata commit that the thousandth row starts.
    ("flat", 1500, lambda d: pages_for(os.path.join(d, "vectors.bin"), 1500 * DIM * 4)),
    ("sq8", 1500, lambda d: 0),  # SQ8 keeps the records in memory; the metadata commit fails
    ("sq8", 60_000, lambda d: 0),  # the store's own flush, once its buffer is full, fails
]


@pytest.mark.parametrize("mode, rows, room", ADD_CASES, ids=[f"{c[0]}-{c[1]}" for c in ADD_CASES])
def test_an_add_that_runs_out_of_space_leaves_nothing_behind(small_fs, mode, rows, room):
    path = str(small_fs / "db")
    filler = Filler(small_fs)
    db = create(path, mode)
    first = [f"a{i}" for i in range(50)]
    add(db, first)
    db.persist()
    base = [array.array("f", vector_of(f"b{i}")) for i in range(100)]
    ids = [f"n{i}" for i in range(rows)]
    vectors = [base[i % 100] for i in range(rows)]
    metas = [meta_of(i) for i in ids]

    filler.fill(room(path))
    with pytest.raises(RuntimeError, match=r"^Add failed: .*(No space left on device|database or disk is full)"):
        db.add(ids, vectors, metas)
    assert db.count() == len(first)
    assert sorted(db.get_all_ids()) == sorted(first)
    with pytest.raises(ValueError, match="^ID not found: n0$"):
        db.get("n0")

    # With space again the same add goes through, and nothing of the failed one is left over.
    filler.free()
    assert db.add(ids, vectors, metas) == rows
    db.persist()
    del db
    gc.collect()
    db = trelm.TrelmPython(path, DIM, mode)
    assert db.count() == len(first) + rows
    assert sorted(db.get_all_ids()) == sorted(first + ids)
    for ident in first + random.Random(rows).sample(ids, 20):
        assert json.loads(db.get(ident)) == {"__id__": ident, **json.loads(meta_of(ident))}
    for ident, hits in zip(first, db.search_batch([vector_of(i) for i in first], 10)):
        check_found(mode, ident, hits)

"""An object inherited through fork(), and other Python threads while persist builds an index."""
import os
import random
import threading

import pytest

import trelm

DIM = 128


def vectors(n, seed=1):
    rng = random.Random(seed)
    return [[rng.gauss(0, 1) for _ in range(DIM)] for _ in range(n)]


def in_child(body):
    """Runs body() in a forked child; returns the child's exit status (0: body returned True)."""
    pid = os.fork()
    if pid == 0:
        ok = False
        try:
            ok = body()
        except BaseException:  # noqa: BLE001 - any failure is the status
            pass
        os._exit(0 if ok else 1)
    return os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])


def test_an_inherited_object_refuses_every_method_and_writes_nothing(db_dir):
    db = trelm.TrelmPython(db_dir, DIM)
    vs = vectors(3)
    db.add(["a"], [vs[0]], ['{"x":1}'])  # buffered: neither vectors.bin nor metadata.db holds it yet
    files = ("vectors.bin", "metadata.db")
    before = [open(os.path.join(db_dir, f), "rb").read() for f in files]
    parent = os.getpid()
    expected = (f"TrelmPython object was opened in another process (pid {parent}); "
                "open the database again in this process")

    def child():
        calls = [lambda: db.add(["b"], [vs[1]], ["{}"]), lambda: db.search(vs[0], 1),
                 lambda: db.search_batch([vs[0]], 1), lambda: db.get("a"), db.count, db.persist,
                 lambda: db.delete(["a"]), db.get_all_ids, lambda: db.set_mode("flat"),
                 db.configure_ivf, db.train_ivf, db.info, lambda: repr(db)]
        for call in calls:
            try:
                call()
                return False
            except RuntimeError as e:
                if str(e) != expected:
                    return False
        return True

    assert in_child(child) == 0

    def child_drops_it():
        nonlocal db
        del db  # the child's last reference: its copy of the object is destroyed here
        return True

    assert in_child(child_drops_it) == 0
    # The child's copy flushed nothing into the parent's files.
    assert [open(os.path.join(db_dir, f), "rb").read() for f in files] == before
    assert db.get("a") == '{"__id__":"a","x":1}'
    db.add(["b"], [vs[1]], ["{}"])
    assert db.search(vs[1], 1)[0][0] == "b"
    del db
    db = trelm.TrelmPython(db_dir, DIM)
    assert sorted(db.get_all_ids()) == ["a", "b"]


def test_a_forked_child_does_not_keep_the_directory_locked(db_dir):
    db = trelm.TrelmPython(db_dir, DIM)
    release_r, release_w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(release_w)
        os.read(release_r, 1)  # a long-lived child that never touches the object
        os._exit(0)
    os.close(release_r)
    try:
        del db
        again = trelm.TrelmPython(db_dir, DIM)  # the parent's lock is gone although the child lives
        assert again.count() == 0
        del again
    finally:
        os.close(release_w)
        os.waitpid(pid, 0)


def test_other_threads_run_while_persist_builds_a_graph(db_dir):
    db = trelm.TrelmPython.new_hnsw(db_dir, DIM)
    n = 3000
    db.add([f"v{i}" for i in range(n)], vectors(n, seed=2), ["{}"] * n)
    started = threading.Event()
    done = threading.Event()
    refusals = []

    def other():
        started.set()
        while not done.is_set():
            try:
                db.count()
            except RuntimeError as e:  # only while persist holds the object
                refusals.append(str(e))

    t = threading.Thread(target=other)
    t.start()
    started.wait()
    try:
        db.persist()  # inserts all 3000 records into the graph
    finally:
        done.set()
        t.join()
    assert refusals and set(refusals) == {"Already mutably borrowed"}
    assert db.search(vectors(n, seed=2)[5], 1)[0][0] == "v5"

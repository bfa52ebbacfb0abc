"""HNSW databases through the Python surface: new_hnsw, the graph row of search, hnsw.graph."""
import os
import random

import pytest

import trelm

DIM = 128


def clustered(n, seed=5, centers=25):
    rng = random.Random(seed)
    cs = [[rng.gauss(0, 1) for _ in range(DIM)] for _ in range(centers)]
    return [[x + rng.gauss(0, 0.1) for x in cs[i % centers]] for i in range(n)]


def fill(db, vs, prefix="v"):
    db.add([f"{prefix}{i}" for i in range(len(vs))], vs, ["{}"] * len(vs))


def test_new_hnsw_checks(tmp_path):
    with pytest.raises(ValueError) as e:
        trelm.TrelmPython.new_hnsw(str(tmp_path / "a"), 127)
    assert str(e.value) == "Dimension must be between 128 and 4096, got 127"
    for args, message in [
        ({"m": 1}, "m must be at least 2, got 1"),
        ({"m": 0}, "m must be at least 2, got 0"),
        ({"ef_construction": 0}, "ef_construction must be at least 1, got 0"),
        ({"ef_search": 0}, "ef_search must be at least 1, got 0"),
    ]:
        with pytest.raises(ValueError) as e:
            trelm.TrelmPython.new_hnsw(str(tmp_path / "b"), DIM, **args)
        assert str(e.value) == message
    assert list(tmp_path.iterdir()) == []
    db = trelm.TrelmPython.new_hnsw(str(tmp_path / "c"), DIM)
    assert repr(db) == "Trelm(dimension=128, mode='hnsw', vectors=0)"


def test_added_vectors_are_found_through_the_graph(db_dir):
    vs = clustered(2000)
    db = trelm.TrelmPython.new_hnsw(db_dir, DIM, m=8, ef_construction=100)
    fill(db, vs)
    found = sum(db.search(vs[i], 1)[0][0] == f"v{i}" for i in range(0, 2000, 20))
    assert found >= 98
    hits = db.search(vs[3], 10)
    assert len(hits) == 10
    assert all(a[1] >= b[1] for a, b in zip(hits, hits[1:]))  # best first
    # Vectors added after the first build are inserted at the next persist.
    db.add(["late"], [[1.0] * DIM], ["{}"])
    assert db.search([1.0] * DIM, 1)[0][0] == "late"


def test_deleted_vectors_are_never_returned(db_dir):
    vs = clustered(500)
    db = trelm.TrelmPython.new_hnsw(db_dir, DIM)
    fill(db, vs)
    db.delete([f"v{i}" for i in range(0, 500, 25)])  # all of cluster 0
    hits = db.search(vs[0], 10)
    assert len(hits) == 10
    assert all(int(h[0][1:]) % 25 != 0 for h in hits)


def test_graph_file_round_trip_and_reuse(db_dir):
    vs = clustered(300)
    db = trelm.TrelmPython.new_hnsw(db_dir, DIM)
    fill(db, vs)
    db.persist()
    graph = os.path.join(db_dir, "hnsw.graph")
    before = os.stat(graph)
    db.search(vs[0], 1)  # nothing changed: the file is not rewritten
    after = os.stat(graph)
    assert (before.st_ino, before.st_mtime_ns) == (after.st_ino, after.st_mtime_ns)
    del db

    db = trelm.TrelmPython(db_dir, DIM, "flat")  # the graph serves whatever the mode
    assert db.search(vs[42], 1)[0][0] == "v42"
    assert db.search_batch([vs[42]], 1)[0][0][0] == "v42"
    del db

    db = trelm.TrelmPython.new_hnsw(db_dir, DIM)  # starts from an empty graph, then takes the records
    assert db.search(vs[7], 1)[0][0] == "v7"


def test_damaged_graph_file_gives_one_warning(db_dir, capfd):
    vs = clustered(100)
    db = trelm.TrelmPython.new_hnsw(db_dir, DIM)
    fill(db, vs)
    db.persist()
    del db
    graph = os.path.join(db_dir, "hnsw.graph")
    with open(graph, "r+b") as f:
        f.truncate(os.path.getsize(graph) // 2)
    capfd.readouterr()
    db = trelm.TrelmPython(db_dir, DIM)
    err = capfd.readouterr().err.splitlines()
    assert len(err) == 1 and err[0].startswith("Failed to load HNSW graph: ")
    assert db.search(vs[5], 1)[0][0] == "v5"  # no graph: the exact scan answers
    os.remove(graph)
    del db
    capfd.readouterr()
    trelm.TrelmPython(db_dir, DIM)
    assert capfd.readouterr().err == ""


def test_zero_filled_graph_file_is_refused(db_dir, capfd):
    # Such a file decodes, but as a graph whose neighbour limits are 0: records added to it got no
    # links, and a search for 10 found 1.
    vs = clustered(300)
    db = trelm.TrelmPython.new_hnsw(db_dir, DIM)
    fill(db, vs[:150])
    db.persist()
    del db
    graph = os.path.join(db_dir, "hnsw.graph")
    size = os.path.getsize(graph)
    with open(graph, "wb") as f:
        f.write(bytes(size))
    capfd.readouterr()
    db = trelm.TrelmPython(db_dir, DIM, "hnsw")
    assert capfd.readouterr().err == "Failed to load HNSW graph: m must be at least 2, got 0\n"
    fill(db, vs[150:], prefix="w")
    assert len(db.search(vs[200], 10)) == 10
    assert db.search(vs[200], 1)[0][0] == "w50"
    assert db.search(vs[20], 1)[0][0] == "v20"


def test_graph_with_quantization_enabled_fails_search(db_dir):
    vs = clustered(50)
    db = trelm.TrelmPython.new_hnsw(db_dir, DIM)
    fill(db, vs)
    db.persist()
    del db
    db = trelm.TrelmPython(db_dir, DIM, "sq8")
    with pytest.raises(RuntimeError) as e:
        db.search(vs[0], 1)
    assert str(e.value) == "Search failed: Quantization enabled but quantized storage not initialized"

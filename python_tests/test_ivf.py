"""IVF through the Python surface: mode control, training, search, the ivf/ files."""
import os
import random

import pytest

import trelm

DIM = 128
DEFAULT_CONFIG = """{
  "nlist": 100,
  "nprobe": 10,
  "max_iterations": 20,
  "tolerance": 0.001,
  "hnsw_config": {
    "m": 16,
    "m_max": 16,
    "m_max0": 32,
    "ef_construction": 200,
    "ef_search": 50,
    "ml": 0.36067376,
    "use_quantization": false
  }
}"""


def clustered(n, seed=8, centers=10):
    rng = random.Random(seed)
    cs = [[rng.gauss(0, 1) for _ in range(DIM)] for _ in range(centers)]
    return [[x + rng.gauss(0, 0.2) for x in cs[i % centers]] for i in range(n)]


def trained_db(db_dir, n=2000, nlist=10, nprobe=3):
    vs = clustered(n)
    db = trelm.TrelmPython(db_dir, DIM, "ivf")
    db.configure_ivf(nlist=nlist, nprobe=nprobe)
    db.add([f"v{i}" for i in range(n)], vs, ["{}"] * n)
    db.train_ivf()
    return db, vs


def test_training_needs_an_ivf_index(db_dir, capfd):
    db = trelm.TrelmPython(db_dir, DIM)
    with pytest.raises(RuntimeError) as e:
        db.train_ivf()
    assert str(e.value) == "IVF Training failed: IVF mode not enabled. Call set_mode(IndexMode::Ivf) first."
    assert capfd.readouterr().out == ""


def test_training_an_empty_store(db_dir, capfd):
    db = trelm.TrelmPython(db_dir, DIM, "IVF")
    db.train_ivf()
    assert capfd.readouterr().out == "IVF: Populating partitions...\nIVF: Training complete.\n"


def test_untrained_index_files(db_dir):
    db = trelm.TrelmPython(db_dir, DIM)
    db.set_mode("ivf")
    db.persist()
    with open(os.path.join(db_dir, "ivf", "config.json")) as f:
        assert f.read() == DEFAULT_CONFIG
    with open(os.path.join(db_dir, "ivf", "centroids.bin"), "rb") as f:
        assert f.read() == bytes(8)
    parts = os.listdir(os.path.join(db_dir, "ivf", "partitions"))
    assert sorted(parts) == sorted(f"part_{i}.graph" for i in range(100))


@pytest.mark.parametrize("nlist", [0, 65537])
def test_configure_refuses_nlist_out_of_range(db_dir, nlist):
    db = trelm.TrelmPython(db_dir, DIM, "ivf")
    with pytest.raises(ValueError) as e:
        db.configure_ivf(nlist=nlist)
    assert "65536" in str(e.value)


def test_configure_refuses_nprobe_zero_and_keeps_the_index(db_dir):
    db = trelm.TrelmPython(db_dir, DIM, "ivf")
    db.configure_ivf(nlist=4, nprobe=2)
    with pytest.raises(ValueError, match=r"^nprobe must be at least 1, got 0$"):
        db.configure_ivf(nlist=4, nprobe=0)
    db.add(["a"], [[1.0] * DIM], ["{}"])
    assert [h[0] for h in db.search([1.0] * DIM, 1)] == ["a"]
    with open(os.path.join(db_dir, "ivf", "config.json")) as f:
        assert '"nprobe": 2,' in f.read()
    db.configure_ivf(nlist=4, nprobe=1000)  # more than nlist: every partition is probed


def test_trained_search_returns_similarities_best_first(db_dir, capfd):
    db, vs = trained_db(db_dir)
    out = capfd.readouterr().out.splitlines()
    assert out[0] == "IVF: Training 10 centroids on 2000 vectors..."
    assert out[-2:] == ["IVF: Populating partitions...", "IVF: Training complete."]
    hits = db.search(vs[17], 10)
    assert hits[0][0] == "v17" and hits[0][1] == pytest.approx(1.0, abs=1e-3)
    assert all(a[1] >= b[1] for a, b in zip(hits, hits[1:]))
    assert len({h[0] for h in hits}) == len(hits)


def test_records_added_after_training_are_found(db_dir):
    db, vs = trained_db(db_dir)
    late = [x * 1.5 for x in vs[5]]  # same direction as v5: the two tie at the top
    db.add(["late"], [late], ["{}"])
    assert "late" in [h[0] for h in db.search(late, 3)]


def test_retraining_places_every_record_once(db_dir):
    db, vs = trained_db(db_dir, n=300, nlist=4, nprobe=4)
    db.train_ivf()
    hits = db.search(vs[0], 1000)
    ids = [h[0] for h in hits]
    assert len(ids) == len(set(ids)) == 300


def test_deleted_ids_take_no_place(db_dir):
    db, vs = trained_db(db_dir, nprobe=10)  # every partition probed: live records exist in reach
    db.delete([f"v{i}" for i in range(0, 2000, 10)])  # cluster 0
    hits = db.search(vs[0], 5)
    assert len(hits) == 5 and all(int(h[0][1:]) % 10 != 0 for h in hits)


def test_saved_index_is_read_back_and_not_rewritten(db_dir):
    db, vs = trained_db(db_dir)
    db.persist()
    centroids = os.path.join(db_dir, "ivf", "centroids.bin")
    assert os.path.getsize(centroids) == 8 + 10 * (8 + 4 * DIM)
    del db
    db = trelm.TrelmPython(db_dir, DIM, "ivf")
    before = os.stat(centroids)
    assert db.search(vs[33], 1)[0][0] == "v33"
    after = os.stat(centroids)
    assert (before.st_ino, before.st_mtime_ns) == (after.st_ino, after.st_mtime_ns)


def test_damaged_index_files_give_a_warning_and_the_default(db_dir, capfd):
    db, vs = trained_db(db_dir)
    db.persist()
    del db
    with open(os.path.join(db_dir, "ivf", "centroids.bin"), "r+b") as f:
        f.truncate(100)
    capfd.readouterr()
    db = trelm.TrelmPython(db_dir, DIM, "ivf")
    err = capfd.readouterr().err.splitlines()
    assert len(err) == 1
    assert db.search(vs[3], 1)[0][0] == "v3"  # untrained: the exact scan answers


def test_a_set_left_aside_outlives_a_file_in_its_place(db_dir, capfd):
    # A save without an exchanging rename died with the set in ivf.old, and a file took the name
    # ivf. The set is kept: the open warns, searches fail instead of answering without it, and once
    # the file is gone the set is back in force.
    db, vs = trained_db(db_dir)
    db.persist()
    hits = db.search(vs[17], 5)
    del db
    ivf = os.path.join(db_dir, "ivf")
    os.rename(ivf, ivf + ".old")
    with open(ivf, "w") as f:
        f.write("notes")
    aside = {name: os.stat(os.path.join(ivf + ".old", name)).st_ino for name in ("config.json", "centroids.bin")}
    capfd.readouterr()

    db = trelm.TrelmPython(db_dir, DIM, "ivf")
    assert capfd.readouterr().err == ("Failed to load IVF index: ivf.old cannot be put back in place of ivf: "
                                      "ivf is not a complete IVF set: Not a directory (os error 20)\n")
    with pytest.raises(RuntimeError, match=r"^Auto-persist failed: Failed to put back the IVF index left in ivf.old$"):
        db.search(vs[17], 5)
    del db
    assert {name: os.stat(os.path.join(ivf + ".old", name)).st_ino for name in aside} == aside
    with open(ivf) as f:
        assert f.read() == "notes"

    os.remove(ivf)
    db = trelm.TrelmPython(db_dir, DIM, "ivf")
    assert db.search(vs[17], 5) == hits
    assert capfd.readouterr().err == ""
    assert not os.path.exists(ivf + ".old")
    # Without the set the default index would have been saved in its place at that search.
    with open(os.path.join(ivf, "config.json")) as f:
        assert '"nlist": 10,' in f.read()

"""SQ8 and PQ databases through the Python surface: static constructors, add, search, reopen."""
import os
import random

import pytest

import trelm

DIM = 128


def clustered(n, dim=DIM, seed=3, centers=20):
    rng = random.Random(seed)
    cs = [[rng.gauss(0, 1) for _ in range(dim)] for _ in range(centers)]
    return [[x + rng.gauss(0, 0.05) for x in cs[i % centers]] for i in range(n)]


@pytest.mark.parametrize("ctor", ["new_scalar_quantized", "new_product_quantized"])
def test_training_vectors_are_checked_before_the_directory(tmp_path, ctor):
    path = tmp_path / "d"
    make = getattr(trelm.TrelmPython, ctor)
    with pytest.raises(ValueError) as e:
        make(str(path), 1536, [])
    assert str(e.value) == "Training vectors required. Provide 1000+ sample vectors for best results."
    with pytest.raises(ValueError) as e:
        make(str(path), 1536, [[0.0] * 1536, [0.0] * 1536, [0.0] * 1535])
    assert str(e.value) == "Training vector 2 has dimension 1535, expected 1536"
    assert not path.exists()


def test_sq8_database_end_to_end(db_dir):
    vs = clustered(300)
    db = trelm.TrelmPython.new_scalar_quantized(db_dir, DIM, vs)
    assert repr(db) == "Trelm(dimension=128, mode='sq8', vectors=0)"
    db.add([f"v{i}" for i in range(300)], vs, ['{"i":%d}' % i for i in range(300)])
    assert db.count() == 300
    hits = db.search(vs[7], 5)
    assert hits[0][0] == "v7" and hits[0][1] == pytest.approx(1.0, abs=1e-3)
    assert [h[0] for h in db.search_batch([vs[7]], 5)[0]] == [h[0] for h in hits]
    assert os.path.getsize(os.path.join(db_dir, "scalar_quantizer.bin")) == 24 + 8 * DIM
    db.delete(["v7"])
    assert "v7" not in [h[0] for h in db.search(vs[7], 5)]
    del db

    # Reopened by the class call, the SQ8 store stays in service with its saved quantizer.
    db = trelm.TrelmPython(db_dir, DIM, "sq8")
    assert db.count() == 300
    assert db.search(vs[8], 1)[0][0] == "v8"
    assert db.get("v8") == '{"__id__":"v8","i":8}'
    assert not os.path.exists(os.path.join(db_dir, "vectors.bin"))
    db.add(["late"], [vs[9]], ["{}"])
    assert db.count() == 301


def test_sq8_constructor_refuses_a_store_that_holds_records(db_dir):
    vs = clustered(50)
    db = trelm.TrelmPython.new_scalar_quantized(db_dir, DIM, vs)
    db.add(["a"], [vs[0]], ["{}"])
    del db
    before = open(os.path.join(db_dir, "scalar_quantizer.bin"), "rb").read()
    with pytest.raises(RuntimeError) as e:
        trelm.TrelmPython.new_scalar_quantized(db_dir, DIM, clustered(50, seed=9))
    assert "already holds 1 vectors" in str(e.value)
    assert open(os.path.join(db_dir, "scalar_quantizer.bin"), "rb").read() == before


def test_damaged_quantizer_file_is_a_clear_error(db_dir):
    vs = clustered(20)
    db = trelm.TrelmPython.new_scalar_quantized(db_dir, DIM, vs)
    db.add(["a"], [vs[0]], ["{}"])
    del db
    path = os.path.join(db_dir, "scalar_quantizer.bin")
    with open(path, "r+b") as f:
        f.truncate(100)
    with pytest.raises(RuntimeError) as e:
        trelm.TrelmPython(db_dir, DIM, "sq8")
    assert str(e.value).startswith("Database init failed: scalar_quantizer.bin is damaged")


def test_pq_database_end_to_end(db_dir, capfd):
    vs = clustered(600, seed=4)
    db = trelm.TrelmPython.new_product_quantized(db_dir, DIM, vs)
    out = capfd.readouterr().out.splitlines()
    assert out[0] == "Training Product Quantizer with M=16, K=256, D_sub=8"
    assert out[-1] == "Training complete!"
    assert sorted(out[1:-1]) == sorted(f"Training sub-quantizer {i}/16" for i in range(1, 17))
    assert repr(db) == "Trelm(dimension=128, mode='pq', vectors=0, memory=0MB, compression=0.0x)"
    db.add([f"v{i}" for i in range(600)], vs, ["{}"] * 600)
    assert repr(db) == "Trelm(dimension=128, mode='pq', vectors=600, memory=0MB, compression=32.0x)"
    assert db.search(vs[11], 3)[0][0] == "v11"
    assert db.search_batch([vs[11], vs[12]], 1) == [db.search(vs[11], 1), db.search(vs[12], 1)]
    del db

    db = trelm.TrelmPython(db_dir, DIM, "flat")  # a PQ store turns quantization on whatever the mode
    assert db.count() == 600
    assert db.search(vs[11], 1)[0][0] == "v11"


def test_pq_dimension_rule(tmp_path):
    with pytest.raises(RuntimeError) as e:
        trelm.TrelmPython.new_product_quantized(str(tmp_path / "d"), 130, clustered(10, dim=130))
    assert str(e.value) == "Dimension 130 must be divisible by m=32"


def test_pq_mode_without_store_reports_it(db_dir):
    db = trelm.TrelmPython(db_dir, DIM, "product")
    with pytest.raises(RuntimeError) as e:
        db.search([1.0] * DIM, 1)
    assert str(e.value) == "Search failed: Product Quantization enabled but storage not initialized"


def test_second_static_constructor_on_a_live_directory(db_dir):
    vs = clustered(30)
    db = trelm.TrelmPython.new_scalar_quantized(db_dir, DIM, vs)
    with pytest.raises(RuntimeError) as e:
        trelm.TrelmPython.new_scalar_quantized(db_dir, DIM, vs)
    assert str(e.value) == "Failed to create metadata.db"
    del db


def _snapshot(path):
    return {name: open(os.path.join(path, name), "rb").read() for name in sorted(os.listdir(path))}


def _flat_database(path, n):
    vs = clustered(n, seed=5)
    db = trelm.TrelmPython(path, DIM)
    db.add([f"v{i}" for i in range(n)], vs, ["{}"] * n)
    db.persist()
    del db
    return vs


def _sq8_database(path, n):
    vs = clustered(max(n, 50), seed=6)
    db = trelm.TrelmPython.new_scalar_quantized(path, DIM, vs)
    db.add([f"v{i}" for i in range(n)], vs[:n], ["{}"] * n)
    del db


def _pq_database(path, n):
    vs = clustered(max(n, 300), seed=7)
    db = trelm.TrelmPython.new_product_quantized(path, DIM, vs)
    db.add([f"v{i}" for i in range(n)], vs[:n], ["{}"] * n)
    del db


@pytest.mark.parametrize("existing, n, make", [
    (_flat_database, 300, lambda p: trelm.TrelmPython.new_scalar_quantized(p, DIM, clustered(50))),
    (_flat_database, 300, lambda p: trelm.TrelmPython.new_product_quantized(p, DIM, clustered(300))),
    (_pq_database, 20, lambda p: trelm.TrelmPython.new_scalar_quantized(p, DIM, clustered(50))),
    (_sq8_database, 20, lambda p: trelm.TrelmPython.new_product_quantized(p, DIM, clustered(300))),
    (_sq8_database, 20, lambda p: trelm.TrelmPython.new_hnsw(p, DIM)),
    (_pq_database, 20, lambda p: trelm.TrelmPython.new_hnsw(p, DIM)),
])
def test_constructors_refuse_a_directory_whose_records_another_store_holds(db_dir, existing, n, make):
    existing(db_dir, n)
    before = _snapshot(db_dir)
    with pytest.raises(RuntimeError) as e:
        make(db_dir)
    assert str(e.value) == (f"Directory already holds a database of {n} vectors; "
                            "open it with TrelmPython(path, dimension)")
    assert _snapshot(db_dir) == before
    db = trelm.TrelmPython(db_dir, DIM)
    assert db.count() == n and len(db.get_all_ids()) == n


def test_an_empty_quantized_store_does_not_take_the_records_of_the_flat_one(tmp_path, db_dir):
    # An SQ8 store that never received a record (for example a migration that gave up) must not
    # be put in service over a flat store that holds the records, or their ids would be lost.
    _flat_database(db_dir, 300)
    other = str(tmp_path / "other")
    del_me = trelm.TrelmPython.new_scalar_quantized(other, DIM, clustered(50))
    del del_me
    for name in ("scalar_quantizer.bin", "sq8_vectors.bin"):
        with open(os.path.join(other, name), "rb") as src, open(os.path.join(db_dir, name), "wb") as dst:
            dst.write(src.read())
    db = trelm.TrelmPython(db_dir, DIM)
    assert db.count() == 300 and len(db.get_all_ids()) == 300
    del db
    db = trelm.TrelmPython(db_dir, DIM)
    assert len(db.get_all_ids()) == 300


@pytest.mark.parametrize("ctor", ["new_scalar_quantized", "new_product_quantized"])
@pytest.mark.parametrize("dim", [1, 64, 127, 4097, 5000])
def test_quantized_constructors_refuse_a_dimension_no_constructor_reopens(tmp_path, ctor, dim):
    path = tmp_path / "d"
    with pytest.raises(ValueError) as e:
        getattr(trelm.TrelmPython, ctor)(str(path), dim, clustered(10, dim=dim))
    assert str(e.value) == (f"Dimension must be between 128 and 4096, got {dim}. Common values: 384 (MiniLM), "
                            "768 (MPNet/Cohere), 1024 (Cohere v3), 1536 (OpenAI)")
    assert not path.exists()


@pytest.mark.parametrize("mode", ["flat", "auto", "sq8", "hnsw"])
def test_a_graph_left_beside_an_sq8_store_is_ignored_with_a_warning(tmp_path, db_dir, capfd, mode):
    vs = clustered(200)
    graph_dir = str(tmp_path / "graph")
    g = trelm.TrelmPython.new_hnsw(graph_dir, DIM)
    g.add([f"g{i}" for i in range(100)], vs[:100], ["{}"] * 100)
    g.persist()
    del g
    db = trelm.TrelmPython.new_scalar_quantized(db_dir, DIM, vs)
    db.add([f"v{i}" for i in range(200)], vs, ["{}"] * 200)
    del db
    with open(os.path.join(graph_dir, "hnsw.graph"), "rb") as src, \
            open(os.path.join(db_dir, "hnsw.graph"), "wb") as dst:
        dst.write(src.read())
    capfd.readouterr()
    db = trelm.TrelmPython(db_dir, DIM, mode)
    assert capfd.readouterr().err == ("Failed to load HNSW graph: an SQ8 store serves this database and the graph "
                                      "indexes none of its records; hnsw.graph is ignored\n")
    assert db.search(vs[7], 1)[0][0] == "v7"
    assert db.search_batch([vs[8]], 1)[0][0][0] == "v8"

"""A flat database through the Python surface: add, search, get, delete, persist, reopen."""
import json
import os
import subprocess
import sys

import pytest

import trelm

DIM = 128


def axis(i, value=1.0):
    v = [0.0] * DIM
    v[i % DIM] = value
    return v


@pytest.fixture
def db(db_dir):
    # Tests that destroy and reopen a database open their own object: the fixture keeps a reference.
    return trelm.TrelmPython(db_dir, DIM)


def add_axes(db, names, offset=0):
    return db.add(list(names), [axis(offset + i) for i in range(len(names))], ["{}"] * len(names))


def test_new_database_describes_itself(db_dir):
    db = trelm.TrelmPython(db_dir, 384)
    assert repr(db) == "Trelm(dimension=384, mode='flat', vectors=0)"
    assert db.info() == repr(db)
    assert trelm.TrelmPython(db_dir + "2", DIM, "HNSW").info() == "Trelm(dimension=128, mode='HNSW', vectors=0)"


@pytest.mark.parametrize("dimension", [127, 4097])
def test_dimension_range_is_checked_before_the_mode(tmp_path, dimension):
    path = tmp_path / "x"
    with pytest.raises(ValueError) as e:
        trelm.TrelmPython(str(path), dimension, "nonsense")
    assert str(e.value) == (
        f"Dimension must be between 128 and 4096, got {dimension}. Common values: 384 (MiniLM), "
        "768 (MPNet/Cohere), 1024 (Cohere v3), 1536 (OpenAI)"
    )
    assert not path.exists()


@pytest.mark.parametrize("mode", ["flat", "FLAT", "Auto", "hnsw", "IVF", "sq8", "Scalar", "pq", "PRODUCT"])
def test_every_mode_word_is_accepted(tmp_path, mode):
    db = trelm.TrelmPython(str(tmp_path / "d"), DIM, mode)
    assert f"mode='{mode}'" in repr(db)


def test_unknown_mode_is_refused(tmp_path):
    with pytest.raises(ValueError) as e:
        trelm.TrelmPython(str(tmp_path / "d"), DIM, "Quantum")
    assert str(e.value) == "Invalid mode 'Quantum'. Choose: 'flat', 'hnsw', 'sq8', 'pq', or 'auto'"


def test_path_with_nul_is_refused_before_touching_files(tmp_path):
    with pytest.raises(ValueError):
        trelm.TrelmPython(str(tmp_path / "a\0b"), DIM)
    assert list(tmp_path.iterdir()) == []


def test_second_object_on_a_live_directory_fails(db_dir):
    db = trelm.TrelmPython(db_dir, DIM)
    with pytest.raises(RuntimeError) as e:
        trelm.TrelmPython(db_dir, DIM)
    assert str(e.value) == "Database init failed: Failed to create metadata.db"
    del db
    trelm.TrelmPython(db_dir, DIM)


def test_second_process_cannot_open_a_live_directory(db_dir, db):
    code = f"import trelm\ntry:\n    trelm.TrelmPython({db_dir!r}, {DIM})\nexcept RuntimeError as e:\n    print(e)\n"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=os.environ, timeout=60)
    assert out.stdout.strip() == "Database init failed: Failed to create metadata.db"


def test_dimension_mismatch_on_reopen(db_dir):
    db = trelm.TrelmPython(db_dir, DIM)
    del db
    with pytest.raises(RuntimeError) as e:
        trelm.TrelmPython(db_dir, 256)
    assert str(e.value) == (
        "Database init failed: Database dimension mismatch: expected 256, found 128. "
        "Cannot change dimension of existing database."
    )


def test_search_ranks_by_cosine(db):
    add_axes(db, ["x", "y", "z"])
    db.add(["-x"], [axis(0, -2.0)], ["{}"])
    hits = db.search(axis(0, 5.0), 10)
    assert [h[0] for h in hits[:1]] == ["x"]
    assert hits[0][1] == pytest.approx(1.0, abs=1e-6)
    assert {h[0] for h in hits[1:3]} == {"y", "z"} and hits[1][1] == 0.5
    assert hits[3][0] == "-x" and hits[3][1] == pytest.approx(0.0, abs=1e-6)
    assert db.search(axis(0), 0) == []


def test_query_dimension_errors(db):
    with pytest.raises(ValueError) as e:
        db.search([1.0] * 5, 1)
    assert str(e.value) == "Query dimension 5 doesn't match database dimension 128"
    with pytest.raises(ValueError) as e:
        db.search_batch([axis(0), axis(1), [1.0] * 3, [1.0]], 1)
    assert str(e.value) == "Query 2 dimension 3 doesn't match database dimension 128"


def test_search_batch_returns_one_list_per_query(db):
    add_axes(db, ["a", "b", "c"])
    out = db.search_batch([axis(0), axis(1), axis(2)], 1)
    assert [[h[0] for h in hits] for hits in out] == [["a"], ["b"], ["c"]]
    assert db.search_batch([], 3) == []
    assert db.search_batch([axis(0)], 0) == [[]]


def test_add_checks(db):
    add_axes(db, ["a"])
    cases = [
        ((["p", "q"], [axis(0)] * 2, ["{}"] * 3), "ids, embeddings, and metadatas must have same length"),
        (
            (["a", "b", "c"], [axis(0), axis(1), [0.0] * 5], ["{}"] * 3),
            "Vector 2 has dimension 5, expected 128. Database was created with dimension 128. "
            "Common models: 384 (MiniLM), 768 (MPNet), 1536 (OpenAI)",
        ),
        ((["b", "a"], [axis(0)] * 2, ["{}"] * 2), "Duplicate ID: 'a'. Use unique IDs or call delete() first."),
    ]
    for args, message in cases:
        with pytest.raises(ValueError) as e:
            db.add(*args)
        assert str(e.value) == message
    assert db.count() == 1
    assert db.add([], [], []) == 0


def test_metadata_is_normalised(db):
    db.add(["doc1", "doc2", "doc3"], [axis(0)] * 3, ['{"b":1,"a":[1.5,"x"]}', "not json", "[1, 2]"])
    assert db.get("doc1") == '{"__id__":"doc1","a":[1.5,"x"],"b":1}'
    assert db.get("doc2") == '{"__id__":"doc2"}'
    assert db.get("doc3") == "[1,2]"
    with pytest.raises(ValueError) as e:
        db.get("nope")
    assert str(e.value) == "ID not found: nope"


def test_metadata_commits_every_thousand_items(db_dir):
    db = trelm.TrelmPython(db_dir, DIM)
    n = 2500
    db.add([f"i{i}" for i in range(n)], [axis(i) for i in range(n)], [json.dumps({"n": i}) for i in range(n)])
    # Destroy without persist: the vectors are flushed and the pending texts committed.
    del db
    db = trelm.TrelmPython(db_dir, DIM)
    assert db.count() == n
    assert json.loads(db.get("i2499"))["n"] == 2499


def test_ids_and_metadata_survive_reopening(db_dir):
    db = trelm.TrelmPython(db_dir, DIM)
    db.add(["a", "b", "dup", "dup"], [axis(0), axis(1), axis(2), axis(3)], ['{"k":1}', "{}", "{}", "{}"])
    db.persist()
    del db
    db = trelm.TrelmPython(db_dir, DIM)
    assert sorted(db.get_all_ids()) == ["a", "b", "dup"]
    assert db.get("a") == '{"__id__":"a","k":1}'
    assert db.search(axis(0), 1)[0][0] == "a"
    assert db.search(axis(2), 1)[0][0] == "dup"  # every occurrence maps back to its id
    assert db.search(axis(3), 1)[0][0] == "dup"
    assert db.count() == 4
    idx = db.add(["c"], [axis(4)], ["{}"])
    assert idx == 1 and db.search(axis(4), 1)[0][0] == "c"


def test_delete_is_durable_and_removes_every_occurrence(db_dir):
    db = trelm.TrelmPython(db_dir, DIM)
    db.add(["a", "a", "b"], [axis(0), axis(0, 2.0), axis(1)], ["{}"] * 3)
    assert db.delete(["a", "a", "zzz"]) == 1
    assert [h[0] for h in db.search(axis(0), 10)] == ["b"]
    assert db.count() == 3
    with pytest.raises(ValueError):
        db.get("a")
    del db
    db = trelm.TrelmPython(db_dir, DIM)
    assert db.get_all_ids() == ["b"]
    assert [h[0] for h in db.search(axis(0), 10)] == ["b"]
    assert db.delete([]) == 0


def test_deleted_vectors_take_no_place_in_the_top_k(db):
    n = 50
    db.add([f"near{i}" for i in range(n)], [axis(0, 1.0 + i) for i in range(n)], ["{}"] * n)
    db.add([f"far{i}" for i in range(20)], [axis(1)] * 20, ["{}"] * 20)
    db.delete([f"near{i}" for i in range(48)])
    hits = db.search(axis(0), 5)
    assert len(hits) == 5
    assert [h[0][:4] for h in hits[:2]] == ["near", "near"]
    out = db.search_batch([axis(0)], 5)
    assert [h[0] for h in out[0]] == [h[0] for h in hits]


def test_ids_may_be_re_added_after_delete(db):
    add_axes(db, ["a"])
    db.delete(["a"])
    db.add(["a"], [axis(5)], ['{"v":2}'])
    assert db.search(axis(5), 1)[0][0] == "a"
    assert db.get("a") == '{"__id__":"a","v":2}'


def test_directory_is_fixed_when_opened(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    db = trelm.TrelmPython("rel", DIM)
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    monkeypatch.chdir(elsewhere)
    db.add(["a"], [axis(0)], ["{}"])
    db.persist()
    assert (tmp_path / "rel" / "vectors.bin").stat().st_size == 24 + DIM * 4
    assert list(elsewhere.iterdir()) == []


def test_directory_failures_carry_the_init_prefix_and_the_system_message(tmp_path, monkeypatch):
    gone = tmp_path / "gone"
    gone.mkdir()
    monkeypatch.chdir(gone)
    gone.rmdir()  # the working directory no longer exists: a relative path cannot be made absolute
    with pytest.raises(RuntimeError) as e:
        trelm.TrelmPython("rel", DIM)
    assert str(e.value) == "Database init failed: No such file or directory (os error 2)"
    monkeypatch.chdir(tmp_path)

    a_file = tmp_path / "file"
    a_file.write_bytes(b"x")
    cases = [(str(a_file), "File exists (os error 17)"),
             (str(a_file / "below"), "Not a directory (os error 20)")]
    for path, message in cases:
        with pytest.raises(RuntimeError) as e:
            trelm.TrelmPython(path, DIM)
        assert str(e.value) == "Database init failed: " + message
        with pytest.raises(RuntimeError) as e:
            trelm.TrelmPython.new_hnsw(path, DIM)
        assert str(e.value) == message
    assert a_file.read_bytes() == b"x"


def test_quantized_modes_without_a_store(tmp_path):
    db = trelm.TrelmPython(str(tmp_path / "d"), DIM, "pq")
    with pytest.raises(RuntimeError) as e:
        db.add([], [], [])
    assert str(e.value) == "Add failed: Quantization enabled but quantized storage not initialized"
    with pytest.raises(RuntimeError) as e:
        db.search(axis(0), 1)
    assert str(e.value) == "Search failed: Product Quantization enabled but storage not initialized"
    with pytest.raises(RuntimeError) as e:
        db.search_batch([], 1)
    assert str(e.value) == "Batch search failed: Quantization enabled but quantized storage not initialized"


def test_persist_of_an_empty_database_writes_no_index_file(db_dir, db):
    db.persist()
    assert sorted(os.listdir(db_dir)) == ["metadata.db", "vectors.bin"]


def test_an_outside_reader_of_metadata_db_delays_writes_instead_of_failing_them(db_dir):
    import sqlite3
    import threading
    import time

    db = trelm.TrelmPython(db_dir, DIM)
    reader = sqlite3.connect(os.path.join(db_dir, "metadata.db"), isolation_level=None, check_same_thread=False)
    reader.execute("BEGIN")
    reader.execute("SELECT count(*) FROM metadata").fetchall()  # holds a read lock until the COMMIT

    def release():
        time.sleep(0.5)
        reader.execute("COMMIT")

    t = threading.Thread(target=release)
    t.start()
    try:
        db.add(["a"], [axis(0)], ["{}"])
        db.persist()
        db.add(["b"], [axis(1)], ["{}"])
        assert db.search(axis(1), 1)[0][0] == "b"
    finally:
        t.join()
        reader.close()
    assert db.get("a") == '{"__id__":"a"}'

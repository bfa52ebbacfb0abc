"""A writer killed with SIGKILL at random moments loses nothing that a returned persist had saved.

The writer adds, deletes and persists in a loop and appends to a journal only after persist has
returned. After every kill the database is reopened and checked against the journal: each id
persisted alive is there with its metadata and its vector, no id deleted by a returned persist
is back, and no id answers with another id's record.

TRELM_LONG=1 runs 200 kills per mode; the default run does a handful.
"""
import json
import os
import random
import signal
import subprocess
import sys
import time

import pytest

DIM = 128
BATCH = 5
KILLS = 200 if os.environ.get("TRELM_LONG") == "1" else 4
SAMPLE = 30


def vector_of(ident):
    rng = random.Random(ident)
    return [rng.gauss(0, 1) for _ in range(DIM)]


def meta_of(ident):
    return json.dumps({"src": ident, "n": len(ident)})


# ---------------------------------------------------------------------------------------------
# Writer side.

def writer(path, mode, journal_path, life):
    import trelm

    db = trelm.TrelmPython(path, DIM, mode)
    alive = db.get_all_ids()
    rng = random.Random(life)
    journal = open(journal_path, "a", buffering=1)
    round_ = 0
    while True:
        added = [f"L{life}R{round_}J{j}" for j in range(BATCH)]
        db.add(added, [vector_of(i) for i in added], [meta_of(i) for i in added])
        deleted = rng.sample(alive, min(2, len(alive)))
        # Announced first: if the kill lands before persist returns, these may be gone or not.
        journal.write(json.dumps({"deleting": deleted}) + "\n")
        db.delete(deleted)
        db.persist()
        journal.write(json.dumps({"added": added, "deleted": deleted}) + "\n")
        alive = [i for i in alive if i not in deleted] + added
        round_ += 1


# ---------------------------------------------------------------------------------------------
# Test side.

def read_journal(journal_path):
    alive, gone, doubtful = set(), set(), set()
    with open(journal_path) as f:
        for line in f:
            if not line.endswith("\n"):
                break  # killed in the middle of the line: that persist's return was not recorded
            entry = json.loads(line)
            if "deleting" in entry:
                doubtful.update(entry["deleting"])
                continue
            alive.update(entry["added"])
            gone.update(entry["deleted"])
    # Ids are never reused, so a deletion once announced only ever moves an id towards gone.
    return alive - doubtful, gone


def check_database(path, mode, journal_path, rng):
    import trelm

    expected, gone = read_journal(journal_path)
    db = trelm.TrelmPython(path, DIM, mode)
    present = set(db.get_all_ids())
    assert not (expected - present), f"persisted ids lost: {sorted(expected - present)[:10]}"
    assert not (gone & present), f"deleted ids came back: {sorted(gone & present)[:10]}"
    for ident in present:
        stored = json.loads(db.get(ident))
        assert stored == {"__id__": ident, **json.loads(meta_of(ident))}, ident
    k = 10 if mode == "pq" else 3
    floor = 0.95 if mode == "sq8" else 0.999  # SQ8 codes clip what lies outside the trained range
    walk_misses = 0
    for ident in rng.sample(sorted(present), min(SAMPLE, len(present))):
        # search_batch scans every record in each mode; search in hnsw mode walks the graph.
        hits = db.search_batch([vector_of(ident)], k)[0]
        if mode == "pq":
            assert ident in [h[0] for h in hits], (ident, hits)
        else:
            # Random 128-d vectors are nearly orthogonal: a score of ~1 can only be its own record.
            assert hits and hits[0][0] == ident and hits[0][1] > floor, (ident, hits)
        if mode == "hnsw":
            walk_misses += ident not in [h[0] for h in db.search(vector_of(ident), 50)]
    # A walk may miss now and then (one in a few hundred here); a graph broken by a kill misses most.
    assert walk_misses <= SAMPLE // 10, f"graph walks missed {walk_misses} of {SAMPLE} persisted ids"
    # Temporaries of a save the kill interrupted are gone once the directory is opened again.
    leftovers = [name for name in os.listdir(path) if ".tmp." in name]
    assert not leftovers, leftovers
    del db
    return len(expected)


def create_database(path, mode):
    import trelm

    seed = [vector_of(f"train{i}") for i in range(300)]
    if mode == "hnsw":
        db = trelm.TrelmPython.new_hnsw(path, DIM, 8, 40, 20)
    elif mode == "sq8":
        db = trelm.TrelmPython.new_scalar_quantized(path, DIM, seed)
    elif mode == "pq":
        db = trelm.TrelmPython.new_product_quantized(path, DIM, seed)
    else:
        db = trelm.TrelmPython(path, DIM, mode)
    db.persist()
    del db


@pytest.mark.parametrize("mode", ["flat", "hnsw", "sq8", "pq"])
def test_sigkill_loses_no_persisted_write(tmp_path, mode):
    path, journal = str(tmp_path / "db"), str(tmp_path / "journal")
    create_database(path, mode)
    open(journal, "w").close()
    rng = random.Random(mode)
    kept = 0
    for life in range(KILLS):
        proc = subprocess.Popen([sys.executable, __file__, path, mode, journal, str(life)],
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        if life % 4 != 3:
            # Most kills land inside the add/delete/persist loop, once the writer has got going;
            # every fourth lands wherever it falls, often while the writer opens the database.
            started = os.path.getsize(journal)
            deadline = time.monotonic() + 60
            while os.path.getsize(journal) == started and proc.poll() is None and time.monotonic() < deadline:
                time.sleep(0.01)
        time.sleep(rng.uniform(0.0, 0.4))
        if proc.poll() is not None:
            pytest.fail(f"writer ended by itself: {proc.stderr.read().decode()[-2000:]}")
        proc.send_signal(signal.SIGKILL)
        proc.wait()
        proc.stderr.close()
        kept = check_database(path, mode, journal, rng)
    assert kept > 0, "no persist returned before any kill: the writer never got going"


# Where write_file_atomically puts a temporary: beside the file it replaces.
REPLACED_FILES = ["hnsw.graph", "codebooks.bin", "ivf/config.json", "ivf/centroids.bin", "ivf/partitions/part_0.graph"]


@pytest.mark.parametrize("replaced", REPLACED_FILES)
def test_temporaries_of_a_killed_save_are_removed_at_open(tmp_path, replaced):
    import trelm

    path = tmp_path / "db"
    create_database(str(path), "flat")
    folder, name = os.path.split(replaced)
    (path / folder).mkdir(parents=True, exist_ok=True)
    leftover = path / folder / f".{name}.tmp.4242.7"
    leftover.write_bytes(b"\0" * 4096)
    # Names that only look alike are someone else's and stay.
    others = [path / folder / n for n in (f"{name}.tmp.4242.7", f".{name}.tmp.x.7", f".{name}.tmp.4242")]
    for other in others:
        other.write_bytes(b"")
    db = trelm.TrelmPython(str(path), DIM, "flat")
    assert not leftover.exists()
    assert all(other.exists() for other in others)
    del db


if __name__ == "__main__":
    writer(sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]))

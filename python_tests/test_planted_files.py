"""A FIFO or a symbolic link in the place of a database file.

Opening must not block on a FIFO, and no write may go through a link to its target: each is
refused by the path its file's damage takes (an open error for the record and metadata files, a
warning and no index for the index files). Every case runs in a child process with a time limit,
so a hang fails its case instead of stopping the run. A database directory that is itself a link
works as any other.
"""
import json
import os
import random
import shutil
import subprocess
import sys

import pytest

import trelm

DIM = 128
N = 30
CASE_SECONDS = 60

CHILD = r"""
import json, os, sys, tempfile
import trelm

path, mode, dim = sys.argv[1], sys.argv[2], int(sys.argv[3])
out = {"steps": []}
capture = tempfile.TemporaryFile()
saved = os.dup(2)
os.dup2(capture.fileno(), 2)
try:
    db = trelm.TrelmPython(path, dim, mode)
    out["steps"].append("open")
    db.search([1.0] * dim, 3)
    db.add(["new"], [[0.5] * dim], ["{}"])
    db.persist()
    out["steps"].append("persist")
except (RuntimeError, ValueError) as e:
    out["error"] = f"{type(e).__name__}: {e}"
finally:
    os.dup2(saved, 2)
capture.seek(0)
out["stderr"] = capture.read().decode(errors="replace")
print(json.dumps(out))
"""


def vectors(n, seed):
    rng = random.Random(seed)
    return [[rng.gauss(0, 1) for _ in range(DIM)] for _ in range(n)]


def build(kind, path):
    vs = vectors(N, 3)
    if kind == "hnsw":
        db = trelm.TrelmPython.new_hnsw(path, DIM, 8, 40, 20)
    elif kind == "ivf":
        db = trelm.TrelmPython(path, DIM, "ivf")
        db.configure_ivf(nlist=2, nprobe=2)
    elif kind == "sq8":
        db = trelm.TrelmPython.new_scalar_quantized(path, DIM, vs)
    elif kind == "pq":
        db = trelm.TrelmPython.new_product_quantized(path, DIM, vectors(300, 4))
    else:
        db = trelm.TrelmPython(path, DIM, "flat")
    db.add([f"v{i}" for i in range(N)], vs, ["{}"] * N)
    if kind == "ivf":
        db.train_ivf()
    db.persist()
    del db


OPEN_FAILS = "open fails"
# (kind, mode, file, what must happen): an open error naming the file, or the index file's warning.
CASES = [
    ("flat", "flat", "vectors.bin", (OPEN_FAILS, "Failed to open vectors.bin")),
    ("flat", "flat", "metadata.db", (OPEN_FAILS, "metadata.db")),
    ("sq8", "sq8", "sq8_vectors.bin", (OPEN_FAILS, "Failed to open sq8_vectors.bin")),
    ("sq8", "sq8", "scalar_quantizer.bin", (OPEN_FAILS, "scalar_quantizer.bin")),
    ("pq", "pq", "quantized_vectors.bin", (OPEN_FAILS, "Failed to open quantized_vectors.bin")),
    ("pq", "pq", "codebooks.bin", (OPEN_FAILS, "codebooks.bin")),
    ("hnsw", "hnsw", "hnsw.graph", ("warning", "Failed to load HNSW graph: ")),
    ("ivf", "ivf", "ivf/config.json", ("warning", "Failed to load IVF index: ivf/config.json")),
    ("ivf", "ivf", "ivf/centroids.bin", ("warning", "Failed to load IVF index: ivf/centroids.bin")),
    ("ivf", "ivf", "ivf/partitions/part_1.graph", ("warning", "Failed to load IVF index: ivf/partitions/part_1.graph")),
]


@pytest.fixture(scope="module")
def fixtures(tmp_path_factory):
    root = tmp_path_factory.mktemp("planted-fixtures")
    made = {}
    for kind in {k for k, _, _, _ in CASES}:
        made[kind] = str(root / kind)
        build(kind, made[kind])
    return made


def run_child(path, mode):
    try:
        proc = subprocess.run([sys.executable, "-c", CHILD, path, mode, str(DIM)], capture_output=True,
                              text=True, timeout=CASE_SECONDS)
    except subprocess.TimeoutExpired:
        pytest.fail(f"opening {path} in mode {mode} hung")
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("planted", ["fifo", "symlink"])
@pytest.mark.parametrize("kind,mode,name,expected", CASES, ids=[c[2] for c in CASES])
def test_fifo_or_link_in_place_of_a_file_is_refused(fixtures, tmp_path, kind, mode, name, expected, planted):
    work = str(tmp_path / "db")
    shutil.copytree(fixtures[kind], work)
    target = os.path.join(work, name)
    outside = str(tmp_path / "outside")
    shutil.copyfile(target, outside)
    os.remove(target)
    if planted == "fifo":
        os.mkfifo(target)
    else:
        os.symlink(outside, target)
    with open(outside, "rb") as f:
        before = f.read()

    got = run_child(work, mode)

    how, text = expected
    if how == OPEN_FAILS:
        assert got["steps"] == [] and got["error"].startswith("RuntimeError: "), got
        assert text in got["error"], got
    else:
        assert got["steps"] == ["open", "persist"], got
        assert text in got["stderr"], got
    with open(outside, "rb") as f:
        assert f.read() == before, "written through the link"


def test_directory_that_is_a_link_opens(fixtures, tmp_path):
    real = str(tmp_path / "real")
    shutil.copytree(fixtures["hnsw"], real)
    os.symlink(real, str(tmp_path / "link"))
    got = run_child(str(tmp_path / "link"), "hnsw")
    assert got["steps"] == ["open", "persist"] and got["stderr"] == "", got

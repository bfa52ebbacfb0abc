"""Mode control from Python: set_mode, and Auto mode's analysis lines."""
import re

import pytest

import trelm

DIM = 128


def test_set_mode_keeps_the_callers_text(db_dir):
    db = trelm.TrelmPython(db_dir, DIM)
    db.set_mode("HNSW")
    assert repr(db) == "Trelm(dimension=128, mode='HNSW', vectors=0)"
    with pytest.raises(ValueError) as e:
        db.set_mode("pq")
    assert str(e.value) == "Invalid mode: pq"
    assert "mode='HNSW'" in repr(db)


def test_set_mode_sq8_enables_quantization_without_a_store(db_dir):
    db = trelm.TrelmPython(db_dir, DIM)
    db.set_mode("Scalar")
    with pytest.raises(RuntimeError) as e:
        db.add(["a"], [[1.0] * DIM], ["{}"])
    assert str(e.value) == "Add failed: Quantization enabled but quantized storage not initialized"
    db.set_mode("flat")
    assert db.add(["a"], [[1.0] * DIM], ["{}"]) == 1


def test_auto_mode_prints_its_analysis(db_dir, capfd):
    db = trelm.TrelmPython(db_dir, DIM, "auto")
    lines = capfd.readouterr().out.splitlines()
    assert lines[0] == "Trelm Adaptive Core active. Analyzing environment..."
    assert re.fullmatch(r"Trelm Auto-Tuner: System RAM \d+(\.\d+)? GB \| Vectors 0 -> Selected Mode: Flat", lines[1])
    db.add(["a"], [[1.0] * DIM], ["{}"])
    assert db.search([1.0] * DIM, 1)[0][0] == "a"
    assert capfd.readouterr().out == ""  # below the threshold nothing migrates

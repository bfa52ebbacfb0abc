"""The checkout installs with pip, offline, into a fresh virtual environment and works there."""
import json
import os
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]

# Runs inside the new environment, from a folder outside the checkout.
ROUND_TRIP = """
import importlib.metadata, json, trelm
dim = 128
axes = [[1.0 if j == i else 0.0 for j in range(dim)] for i in range(3)]
db = trelm.TrelmPython("db", dim)
db.add(["a", "b", "c"], axes, ['{"n": 1}', '{"n": 2}', '{"n": 3}'])
first = db.search(axes[1], 2)
db.persist()
del db
db = trelm.TrelmPython("db", dim)
print(json.dumps({"file": trelm.__file__, "version": trelm.__version__,
                  "distribution": importlib.metadata.version("trelm"),
                  "first": first, "again": db.search(axes[1], 2), "meta": db.get("b")}))
"""


def run(cmd, cwd, env):
    done = subprocess.run(cmd, cwd=cwd, env=env, capture_output=True, text=True)
    assert done.returncode == 0, f"{cmd} failed:\n{done.stdout[-6000:]}\n{done.stderr[-6000:]}"
    return done.stdout


def test_pip_installs_the_checkout_into_a_fresh_environment(tmp_path):
    # The new environment must not see the build folder that this test session imports from.
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PYTHONHOME")}
    env.update(PIP_DISABLE_PIP_VERSION_CHECK="1", PIP_NO_INPUT="1")
    base_python = getattr(sys, "_base_executable", sys.executable)
    venv = tmp_path / "venv"
    run([base_python, "-m", "venv", str(venv)], tmp_path, env)
    python = str(venv / "bin" / "python")
    run([python, "-m", "pip", "install", "--no-index", str(ROOT)], tmp_path, env)

    work = tmp_path / "work"
    work.mkdir()
    out = json.loads(run([python, "-c", ROUND_TRIP], work, env).strip().splitlines()[-1])
    assert Path(out["file"]).is_relative_to(venv), out["file"]
    assert out["version"] == out["distribution"]
    assert out["first"][0] == ["b", 1.0]
    assert out["again"] == out["first"]
    assert out["meta"] == '{"__id__":"b","n":2}'

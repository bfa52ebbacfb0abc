"""Build backend for `pip install .`: runs the project's CMake build of the module and writes the
wheel itself, so that installing needs nothing from a package index (no setuptools, no scikit-build).

The module is compiled in a build folder kept between installs, `build-wheel/<tags>` in the
checkout, or the folder named by TRELM_WHEEL_BUILD_DIR; Ninja rebuilds only what changed.
"""
import base64
import hashlib
import io
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import tarfile
import tomllib
import zipfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
ZIP_TIME = (1980, 1, 1, 0, 0, 0)  # fixed, so that two builds of the same sources give the same wheel


def _project():
    return tomllib.loads((ROOT / "pyproject.toml").read_text(encoding="utf-8"))["project"]


def _version():
    # The module's __version__ is the one version: the package takes it from there.
    source = (ROOT / "src/api/python/module.cpp").read_text(encoding="utf-8")
    found = re.search(r'kVersion\[\]\s*=\s*"([^"]+)"', source)
    if not found:
        raise RuntimeError("no kVersion in src/api/python/module.cpp")
    return found.group(1)


def _tags():
    interpreter = f"cp{sys.version_info.major}{sys.version_info.minor}"
    abi = interpreter + ("t" if sysconfig.get_config_var("Py_GIL_DISABLED") else "")
    platform = re.sub(r"[-.]", "_", sysconfig.get_platform())
    return interpreter, abi, platform


def _metadata():
    project = _project()
    lines = [
        "Metadata-Version: 2.1",
        f"Name: {project['name']}",
        f"Version: {_version()}",
        f"Summary: {project['description']}",
        f"License: {project['license']['text']}",
        f"Requires-Python: {project['requires-python']}",
        "Description-Content-Type: text/markdown",
    ]
    readme = (ROOT / project["readme"]).read_text(encoding="utf-8")
    return "\n".join(lines) + "\n\n" + readme


def _build_module():
    interpreter, abi, _ = _tags()
    build = Path(os.environ.get("TRELM_WHEEL_BUILD_DIR") or ROOT / "build-wheel" / f"{interpreter}-{abi}")
    configure = ["cmake", "-S", str(ROOT), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
                 f"-DPython_EXECUTABLE={sys.executable}", "-DTRELM_PYTHON=ON", "-DTRELM_TESTS=OFF",
                 "-DTRELM_BENCH=OFF"]
    if not (build / "CMakeCache.txt").exists() and shutil.which("ninja"):
        configure += ["-G", "Ninja"]
    # pip shows the backend's output only on failure; the compiler's messages then explain it.
    subprocess.run(configure, check=True, stdout=sys.stderr)
    subprocess.run(["cmake", "--build", str(build), "--target", "trelm"], check=True, stdout=sys.stderr)
    module = build / ("trelm" + sysconfig.get_config_var("EXT_SUFFIX"))
    if not module.is_file():
        raise RuntimeError(f"the build left no {module.name} in {build}")
    return module


def _record_line(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}"


def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def _dist_info():
    tag = "-".join(_tags())
    wheel = f"Wheel-Version: 1.0\nGenerator: trelm_build\nRoot-Is-Purelib: false\nTag: {tag}\n"
    return f"trelm-{_version()}.dist-info", {"METADATA": _metadata().encode(), "WHEEL": wheel.encode()}


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    # Lets pip read the metadata without compiling the module first.
    name, files = _dist_info()
    (Path(metadata_directory) / name).mkdir(parents=True, exist_ok=True)
    for file, data in files.items():
        (Path(metadata_directory) / name / file).write_bytes(data)
    return name


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    module = _build_module()
    dist_info, meta = _dist_info()
    files = [(module.name, module.read_bytes(), 0o755)]
    files += [(f"{dist_info}/{file}", data, 0o644) for file, data in meta.items()]
    record = [_record_line(name, data) for name, data, _ in files] + [f"{dist_info}/RECORD,,"]
    files.append((f"{dist_info}/RECORD", ("\n".join(record) + "\n").encode(), 0o644))
    wheel_name = f"trelm-{_version()}-{'-'.join(_tags())}.whl"
    with zipfile.ZipFile(Path(wheel_directory) / wheel_name, "w", zipfile.ZIP_DEFLATED) as wheel:
        for name, data, mode in files:
            info = zipfile.ZipInfo(name, ZIP_TIME)
            info.external_attr = (0o100000 | mode) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            wheel.writestr(info, data)
    return wheel_name


def _sdist_files():
    # The checkout's own files (tracked or not ignored), plus the fetched SimSIMD sources, so
    # that the sdist builds without reaching the npm registry.
    if (ROOT / ".git").exists():
        listed = subprocess.run(["git", "-C", str(ROOT), "ls-files", "-z", "--cached", "--others",
                                 "--exclude-standard"], check=True, capture_output=True).stdout
        names = {Path(n.decode()) for n in listed.split(b"\0") if n}
        names |= {p.relative_to(ROOT) for p in (ROOT / "third_party/simsimd").rglob("*")}
    else:  # building from an unpacked sdist: everything it holds but build folders
        names = {p.relative_to(ROOT) for p in ROOT.rglob("*") if not p.relative_to(ROOT).parts[0].startswith("build")}
    return sorted(n for n in names if (ROOT / n).is_file() and n.name != "PKG-INFO")


def build_sdist(sdist_directory, config_settings=None):
    base = f"trelm-{_version()}"
    with tarfile.open(Path(sdist_directory) / f"{base}.tar.gz", "w:gz", format=tarfile.PAX_FORMAT) as sdist:
        for name in _sdist_files():
            sdist.add(ROOT / name, f"{base}/{name.as_posix()}", recursive=False)
        pkg_info = _metadata().encode()
        info = tarfile.TarInfo(f"{base}/PKG-INFO")
        info.size = len(pkg_info)
        info.mode = 0o644
        sdist.addfile(info, io.BytesIO(pkg_info))
    return f"{base}.tar.gz"

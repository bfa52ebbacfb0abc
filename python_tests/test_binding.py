"""The Python boundary of trelm: module, class surface, argument binding and conversion,
borrowing of objects across threads, and how core errors and faults reach Python."""

import array
import gc
import importlib
import inspect
import math
import pathlib
import random
import struct
import subprocess
import sys
import threading
import time

import pytest

import trelm
from trelm import TrelmPython

DIM = 128


@pytest.fixture
def db(db_dir):
    return TrelmPython(db_dir, DIM)


def vector(seed, dim=DIM):
    """A deterministic vector of Python floats, one direction per seed."""
    rng = random.Random(seed)
    return [rng.uniform(-1.0, 1.0) for _ in range(dim)]


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


# ---- module ------------------------------------------------------------------------------------

MODULE_DOC = (
    "Trelm v0.2.0 - Production Vector Database\n\nFeatures:\n- Dynamic dimensions (128-4096)\n"
    "- Multiple index types (Flat, HNSW, SQ8, PQ)\n- 4-32x compression with SQ8/PQ\n- Sub-5ms latency\n"
    "- <100MB memory for 10k vectors"
)


def test_module_attributes():
    assert trelm.__all__ == ["TrelmPython", "__version__", "__doc__"]
    assert trelm.__version__ == "0.2.0"
    assert trelm.__doc__ == MODULE_DOC
    assert len(trelm.__doc__.encode()) == 211


def test_reimport_returns_the_same_module():
    first = sys.modules.pop("trelm")
    try:
        again = importlib.import_module("trelm")
        assert again is first
        assert again.TrelmPython is TrelmPython
        # The module body did not run a second time.
        assert again.__all__ == ["TrelmPython", "__version__", "__doc__"]
    finally:
        sys.modules["trelm"] = first


SUBINTERPRETER_IMPORT = """
import os, sys
import trelm
try:
    import _interpreters as interpreters
    interp = interpreters.create("legacy")
    run = interpreters.exec
except ImportError:
    import _xxsubinterpreters as interpreters
    interp = interpreters.create(isolated=False)
    run = interpreters.run_string
r, w = os.pipe()
run(interp, f'''
import os
try:
    import trelm
    message = "imported"
except ImportError as e:
    message = str(e)
os.write({w}, message.encode())
''')
print(os.read(r, 1000).decode())
"""


def test_import_from_a_second_interpreter_is_refused():
    # In a child process, since the subinterpreter shares (and could disturb) the test process.
    out = subprocess.run([sys.executable, "-c", SUBINTERPRETER_IMPORT], capture_output=True, text=True, timeout=60)
    assert out.stdout.strip() == (
        "PyO3 modules do not yet support subinterpreters, see https://github.com/PyO3/pyo3/issues/576"
    ), out.stderr


# ---- class surface -----------------------------------------------------------------------------


def test_class_names_and_signature():
    assert TrelmPython.__module__ == "builtins"
    assert TrelmPython.__qualname__ == "TrelmPython"
    assert TrelmPython.__name__ == "TrelmPython"
    assert TrelmPython.__text_signature__ == '(path, dimension=1536, mode="flat")'
    assert TrelmPython.__doc__ == ""
    assert TrelmPython.__mro__ == (TrelmPython, object)


def test_class_cannot_be_subclassed():
    with pytest.raises(TypeError):

        class Derived(TrelmPython):
            pass


def test_objects_are_not_tracked_by_the_cycle_collector(db):
    assert not gc.is_tracked(db)


METHODS = [
    # name, text signature, first line of the docstring (None: no docstring)
    ("new_hnsw", "(path, dimension=1536, m=16, ef_construction=200, ef_search=50)",
     "Create database with HNSW indexing"),
    ("new_scalar_quantized", "(path, dimension, training_vectors)",
     "Create database with Scalar Quantization (4x compression)"),
    ("new_product_quantized", "(path, dimension, training_vectors)",
     "Create database with Product Quantization (32x compression)"),
    ("add", "($self, ids, embeddings, metadatas)", "Add vectors to database"),
    ("search", "($self, query, k)", "Search for k nearest neighbors"),
    ("search_batch", "($self, queries, k)", "Batch search"),
    ("get", "($self, id)", None),
    ("count", "($self)", None),
    ("persist", "($self)", None),
    ("delete", "($self, ids)", None),
    ("get_all_ids", "($self)", "Get all IDs in the database"),
    ("set_mode", "($self, mode)", "Set index mode"),
    ("configure_ivf", "($self, nlist=100, nprobe=10)", "Configure IVF parameters"),
    ("train_ivf", "($self)", "Train IVF index"),
    ("info", "($self)", None),
]


def test_method_table_order():
    own = [name for name in TrelmPython.__dict__ if not name.startswith("__")]
    assert own == [name for name, _, _ in METHODS]


@pytest.mark.parametrize("name, signature, first_line", METHODS)
def test_method_signature_and_docstring(name, signature, first_line):
    method = getattr(TrelmPython, name)
    assert method.__text_signature__ == signature
    if first_line is None:
        assert method.__doc__ is None
    else:
        assert method.__doc__.splitlines()[0] == first_line
    inspect.signature(method)  # parseable by the standard library


# ---- argument binding --------------------------------------------------------------------------

Q = [0.0] * DIM

BINDING_ERRORS = [
    (lambda db, d: TrelmPython(),
     "TrelmPython.__new__() missing 1 required positional argument: 'path'"),
    (lambda db, d: TrelmPython(d, 1536, "flat", 1),
     "TrelmPython.__new__() takes from 1 to 3 positional arguments but 4 were given"),
    (lambda db, d: TrelmPython(d, path=d),
     "TrelmPython.__new__() got multiple values for argument 'path'"),
    (lambda db, d: TrelmPython(d, dim=128),
     "TrelmPython.__new__() got an unexpected keyword argument 'dim'"),
    (lambda db, d: TrelmPython(dimension=128),
     "TrelmPython.__new__() missing 1 required positional argument: 'path'"),
    (lambda db, d: db.add(),
     "TrelmPython.add() missing 3 required positional arguments: 'ids', 'embeddings', and 'metadatas'"),
    (lambda db, d: db.add(["a"], metadatas=["{}"]),
     "TrelmPython.add() missing 1 required positional argument: 'embeddings'"),
    (lambda db, d: db.add(["a"], [[0.0] * DIM], ["{}"], ids=["a"]),
     "TrelmPython.add() got multiple values for argument 'ids'"),
    (lambda db, d: db.search(Q, 5, x=1),
     "TrelmPython.search() got an unexpected keyword argument 'x'"),
    (lambda db, d: db.search(),
     "TrelmPython.search() missing 2 required positional arguments: 'query' and 'k'"),
    (lambda db, d: db.search(Q, 5, 6),
     "TrelmPython.search() takes 2 positional arguments but 3 were given"),
    (lambda db, d: db.search_batch(k=1),
     "TrelmPython.search_batch() missing 1 required positional argument: 'queries'"),
    (lambda db, d: db.get("a", "b"),
     "TrelmPython.get() takes 1 positional arguments but 2 were given"),
    (lambda db, d: db.delete(),
     "TrelmPython.delete() missing 1 required positional argument: 'ids'"),
    (lambda db, d: db.set_mode(mode="flat", other=1),
     "TrelmPython.set_mode() got an unexpected keyword argument 'other'"),
    (lambda db, d: db.configure_ivf(1, 2, 3),
     "TrelmPython.configure_ivf() takes from 0 to 2 positional arguments but 3 were given"),
    (lambda db, d: TrelmPython.new_hnsw(),
     "TrelmPython.new_hnsw() missing 1 required positional argument: 'path'"),
    (lambda db, d: TrelmPython.new_hnsw(d, 128, 16, 200, 50, 1),
     "TrelmPython.new_hnsw() takes from 1 to 5 positional arguments but 6 were given"),
    (lambda db, d: TrelmPython.new_scalar_quantized(d),
     "TrelmPython.new_scalar_quantized() missing 2 required positional arguments: "
     "'dimension' and 'training_vectors'"),
    (lambda db, d: TrelmPython.new_product_quantized(d, 128, [], 1),
     "TrelmPython.new_product_quantized() takes 3 positional arguments but 4 were given"),
]


@pytest.mark.parametrize("call, message", BINDING_ERRORS)
def test_binding_errors(db, tmp_path, call, message):
    with pytest.raises(TypeError) as info:
        call(db, str(tmp_path / "other"))
    assert str(info.value) == message
    assert type(info.value) is TypeError


def test_binding_is_checked_before_any_argument_is_converted(db):
    with pytest.raises(TypeError, match=r"^TrelmPython\.search\(\) missing 1 required positional argument: 'k'$"):
        db.search("not a vector")


def test_arguments_are_converted_in_parameter_order(db):
    with pytest.raises(TypeError, match=r"^argument 'query': "):
        db.search("abc", 2.0)
    with pytest.raises(TypeError, match=r"^argument 'query': "):
        db.search(k=2.0, query="abc")


@pytest.mark.parametrize("name", ["count", "persist", "get_all_ids", "train_ivf", "info"])
def test_no_argument_methods_reject_arguments(db, name):
    with pytest.raises(TypeError, match=rf"^TrelmPython\.{name}\(\) takes no arguments \(1 given\)$"):
        getattr(db, name)(1)


def test_every_parameter_can_be_passed_by_keyword(db_dir):
    db = TrelmPython(dimension=DIM, mode="flat", path=db_dir)
    assert db.add(metadatas=["{}"], embeddings=[vector(1)], ids=["a"]) == 1
    assert db.search(k=1, query=vector(1))[0][0] == "a"
    assert db.search_batch(k=1, queries=[vector(1)])[0][0][0] == "a"
    assert db.delete(ids=["a"]) == 1
    assert db.set_mode(mode="flat") is None
    assert db.configure_ivf(nprobe=2, nlist=4) is None


# ---- argument conversion -----------------------------------------------------------------------


class NotFloat:
    def __float__(self):
        raise TypeError("no float here")


CONVERSION_ERRORS = [
    # call, exception type, exact text (None: check only that it is not wrapped)
    (lambda db: db.search("abc", 5), TypeError, "argument 'query': Can't extract `str` to `Vec`"),
    (lambda db: db.search({1.0}, 5), TypeError, "argument 'query': 'set' object cannot be converted to 'Sequence'"),
    (lambda db: db.search((x for x in Q), 5), TypeError,
     "argument 'query': 'generator' object cannot be converted to 'Sequence'"),
    (lambda db: db.search(["x"] * DIM, 5), TypeError, "argument 'query': must be real number, not str"),
    (lambda db: db.search([[0.0]] * DIM, 5), TypeError, "argument 'query': must be real number, not list"),
    (lambda db: db.search([NotFloat()], 5), TypeError, "argument 'query': no float here"),
    (lambda db: db.search(Q, 2.0), TypeError, "argument 'k': 'float' object cannot be interpreted as an integer"),
    (lambda db: db.search(Q, "5"), TypeError, "argument 'k': 'str' object cannot be interpreted as an integer"),
    (lambda db: db.search(Q, -1), OverflowError, None),
    (lambda db: db.search(Q, 2**64), OverflowError, None),
    (lambda db: db.search([10**400], 5), OverflowError, None),
    (lambda db: db.search_batch("abc", 5), TypeError, "argument 'queries': Can't extract `str` to `Vec`"),
    (lambda db: db.search_batch(["abc"], 5), TypeError, "argument 'queries': Can't extract `str` to `Vec`"),
    (lambda db: db.search_batch([{1.0}], 5), TypeError,
     "argument 'queries': 'set' object cannot be converted to 'Sequence'"),
    (lambda db: db.search_batch([Q, [None]], 5), TypeError, "argument 'queries': must be real number, not NoneType"),
    (lambda db: db.get(5), TypeError, "argument 'id': 'int' object cannot be converted to 'PyString'"),
    (lambda db: db.get(b"a"), TypeError, "argument 'id': 'bytes' object cannot be converted to 'PyString'"),
    (lambda db: db.get(pathlib.PurePosixPath("a")), TypeError,
     "argument 'id': 'PurePosixPath' object cannot be converted to 'PyString'"),
    (lambda db: db.delete("a"), TypeError, "argument 'ids': Can't extract `str` to `Vec`"),
    (lambda db: db.delete([1]), TypeError, "argument 'ids': 'int' object cannot be converted to 'PyString'"),
    (lambda db: db.delete({"a": 1}), TypeError, "argument 'ids': 'dict' object cannot be converted to 'Sequence'"),
    (lambda db: db.add(["a"], "abc", ["{}"]), TypeError, "argument 'embeddings': Can't extract `str` to `Vec`"),
    (lambda db: db.add(["a", "b"], [Q, Q[:5] + [float("inf")] + Q[6:]], ["{}"] * 2), ValueError,
     "embeddings[1][5] is not a finite float32 value: inf"),
    (lambda db: db.search(Q[:3] + [float("nan")] + Q[4:], 5), ValueError, "query[3] is not a finite float32 value: nan"),
    (lambda db: db.search_batch([Q, Q, Q[:-1] + [-1e39]], 5), ValueError,
     f"queries[2][{DIM - 1}] is not a finite float32 value: -1e+39"),
    (lambda db: db.add(["a"], [Q], [None]), TypeError,
     "argument 'metadatas': 'NoneType' object cannot be converted to 'PyString'"),
    (lambda db: db.add([1], "abc", None), TypeError, "argument 'ids': 'int' object cannot be converted to 'PyString'"),
    (lambda db: db.set_mode(1), TypeError, "argument 'mode': 'int' object cannot be converted to 'PyString'"),
    (lambda db: db.configure_ivf(nlist=1.5), TypeError,
     "argument 'nlist': 'float' object cannot be interpreted as an integer"),
    (lambda db: db.configure_ivf(nprobe=-5), OverflowError, None),
    (lambda db: db.get("\ud800"), UnicodeEncodeError, None),
    (lambda db: db.add(["\udc80"], [Q], ["{}"]), UnicodeEncodeError, None),
    (lambda db: db.set_mode("fl\ud800at"), UnicodeEncodeError, None),
]


@pytest.mark.parametrize("call, error, message", CONVERSION_ERRORS)
def test_conversion_errors(db, call, error, message):
    with pytest.raises(BaseException) as info:
        call(db)
    assert type(info.value) is error
    if message is None:
        assert not str(info.value).startswith("argument ")
    else:
        assert str(info.value) == message
        assert info.value.__cause__ is None


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda d: TrelmPython(pathlib.Path(d)), TypeError,
         "argument 'path': 'PosixPath' object cannot be converted to 'PyString'"),
        (lambda d: TrelmPython(d, 128.0), TypeError,
         "argument 'dimension': 'float' object cannot be interpreted as an integer"),
        (lambda d: TrelmPython(d, -1), OverflowError, None),
        (lambda d: TrelmPython(d, 128, None), TypeError,
         "argument 'mode': 'NoneType' object cannot be converted to 'PyString'"),
        (lambda d: TrelmPython("\ud800"), UnicodeEncodeError, None),
        (lambda d: TrelmPython.new_hnsw(d, ef_search=2**64), OverflowError, None),
        (lambda d: TrelmPython.new_scalar_quantized(d, 128, "abc"), TypeError,
         "argument 'training_vectors': Can't extract `str` to `Vec`"),
        (lambda d: TrelmPython.new_product_quantized(d, 128, [[0.0], ["x"]]), TypeError,
         "argument 'training_vectors': must be real number, not str"),
        (lambda d: TrelmPython.new_scalar_quantized(d, 128, [[0.0] * 128, [0.0] * 7 + [float("nan")]]), ValueError,
         "training_vectors[1][7] is not a finite float32 value: nan"),
        (lambda d: TrelmPython.new_product_quantized(d, 128, [[10**39] + [0.0] * 127] * 300), ValueError,
         "training_vectors[0][0] is not a finite float32 value: 1e+39"),
        (lambda d: TrelmPython.new_scalar_quantized(d, 128, [[1.0] * 128, [2.0**64] * 128]), ValueError,
         "training_vectors[1] has a length float32 cannot hold (sum of squares 4.3556142965880123e+40)"),
        (lambda d: TrelmPython.new_product_quantized(d, 128, [[1.0] * 128] * 299 + [[2.0**-70] * 128]), ValueError,
         "training_vectors[299] has a length float32 cannot hold (sum of squares 9.183549615799121e-41)"),
    ],
)
def test_constructor_conversion_errors_touch_nothing(tmp_path, call, error, message):
    target = tmp_path / "never"
    with pytest.raises(BaseException) as info:
        call(str(target))
    assert type(info.value) is error
    if message is not None:
        assert str(info.value) == message
    assert not target.exists()


def test_wrapped_type_error_keeps_the_original_cause(db):
    root = ValueError("root")

    class Chained:
        def __float__(self):
            raise TypeError("inner") from root

    with pytest.raises(TypeError) as info:
        db.search([Chained()], 1)
    assert str(info.value) == "argument 'query': inner"
    assert info.value.__cause__ is root


def test_only_exact_type_errors_are_wrapped(db):
    class Special(TypeError):
        pass

    class Raises:
        def __init__(self, error):
            self.error = error

        def __float__(self):
            raise self.error

        def __index__(self):
            raise self.error

    special = Special("special")
    with pytest.raises(Special) as info:
        db.search([Raises(special)], 1)
    assert info.value is special
    value_error = ValueError("not an index")
    with pytest.raises(ValueError) as info:
        db.search(Q, Raises(value_error))
    assert info.value is value_error


class IndexOnly:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class FloatLike:
    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value


class Seq:
    """A sequence known to Python only through __len__ and __getitem__."""

    def __init__(self, items):
        self.items = list(items)

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        return self.items[i]


def test_accepted_integer_arguments(db):
    class MyInt(int):
        pass

    for k in (True, MyInt(3), IndexOnly(2), 0, 2**64 - 1):
        assert isinstance(db.search(Q, k), list)
    db.configure_ivf(IndexOnly(4), True)  # a bool is an int; nprobe 0 would be refused


def test_accepted_str_arguments(db):
    class MyStr(str):
        pass

    with pytest.raises(ValueError, match=r"^ID not found: x$"):
        db.get(MyStr("x"))
    assert db.set_mode(MyStr("flat")) is None
    assert db.delete((MyStr("x"), "y")) == 0


# ---- values through the boundary (these need the real database) ---------------------------------


@pytest.fixture
def filled(db):
    ids = [f"v{i}" for i in range(20)]
    db.add(ids, [vector(i) for i in range(20)], ["{}"] * 20)
    return db


def _query_forms(values):
    return {
        "list": list(values),
        "tuple": tuple(values),
        "array f": array.array("f", values),
        "array d": array.array("d", values),
        "memoryview": memoryview(array.array("d", values)),
        "sequence": Seq(values),
        "list of float-likes": [FloatLike(v) for v in values],
        "list subclass": type("L", (list,), {})(values),
    }


def test_every_query_form_gives_the_same_result(filled):
    values = vector(3)
    expected = filled.search(values, 5)
    assert expected[0][0] == "v3"
    for name, query in _query_forms(values).items():
        assert filled.search(query, 5) == expected, name
        assert filled.search_batch([query, query], 5) == [expected, expected], name
    batch_as_arrays = [array.array("f", vector(i)) for i in (3, 4)]
    assert filled.search_batch(batch_as_arrays, 5) == filled.search_batch([vector(3), vector(4)], 5)
    assert filled.search_batch(tuple(Seq(vector(i)) for i in (3, 4)), 5) == filled.search_batch(
        [vector(3), vector(4)], 5)


def test_numbers_are_narrowed_to_f32(filled):
    values = vector(5)
    expected = filled.search(values, 3)
    assert len(expected) == 3
    # Below f32 resolution: the same query after rounding to nearest.
    nudged = [v + v * 2**-30 for v in values]
    assert filled.search(nudged, 3) == expected
    # ints, bools and objects with __index__ only are numbers too.
    mixed = [1, True, IndexOnly(0), 0.5] * (DIM // 4)
    assert filled.search(mixed, 3) == filled.search([1.0, 1.0, 0.0, 0.5] * (DIM // 4), 3)


def test_search_results_are_str_float_tuples(filled):
    hits = filled.search(vector(7), 4)
    assert len(hits) == 4
    for hit in hits:
        assert type(hit) is tuple and len(hit) == 2
        assert type(hit[0]) is str and type(hit[1]) is float
        assert hit[1] == f32(hit[1])  # an f32 widened exactly
    assert [s for _, s in hits] == sorted((s for _, s in hits), reverse=True)
    assert filled.search(vector(7), 0) == []
    assert filled.search_batch([], 3) == []


def test_text_round_trips_through_the_boundary(db):
    ids = ["plain", "caf\u00e9", "nul\x00inside", "\U0001f600", ""]
    vectors = [vector(i) for i in range(len(ids))]
    assert db.add(ids, vectors, ["{}"] * len(ids)) == len(ids)
    assert sorted(db.get_all_ids()) == sorted(ids)
    for i, name in enumerate(ids):
        assert db.search(vectors[i], 1)[0][0] == name
        assert '"__id__"' in db.get(name)
    with pytest.raises(ValueError) as info:
        db.get("a\x00b")
    assert str(info.value) == "ID not found: a\x00b"


def test_core_errors_keep_their_type_and_text(db_dir, db):
    with pytest.raises(ValueError) as info:
        db.search([0.0] * 3, 1)
    assert str(info.value) == f"Query dimension 3 doesn't match database dimension {DIM}"
    assert info.value.args == (str(info.value),)
    with pytest.raises(ValueError, match=r"^Invalid mode 'bogus'"):
        TrelmPython(db_dir + "-x", DIM, "bogus")
    # The directory is still held by `db`.
    with pytest.raises(RuntimeError) as info:
        TrelmPython(db_dir, DIM)
    assert str(info.value) == "Database init failed: Failed to create metadata.db"
    assert info.value.__cause__ is None


def test_repr_and_info(db):
    assert repr(db) == db.info() == f"Trelm(dimension={DIM}, mode='flat', vectors=0)"


def test_large_adds_store_every_row_in_its_place(tmp_path):
    # Rows of plain floats are read in bulk; rows of other kinds must slot in at their place.
    rows = [vector(i) for i in range(3000)]
    mixed = list(rows)
    mixed[100] = array.array("f", rows[100])
    mixed[101] = array.array("d", rows[101])
    mixed[102] = memoryview(array.array("d", rows[102]))
    mixed[1500] = [FloatLike(v) for v in rows[1500]]
    mixed[2000] = tuple(rows[2000])
    mixed[2500] = array.array("d", rows[2500])
    mixed[2700] = Seq(rows[2700])
    ids = [f"v{i}" for i in range(3000)]
    # Queries read through the buffer path, independently of the bulk path being checked.
    queries = [array.array("d", row) for row in rows]
    for name, embeddings in (("plain", rows), ("mixed", tuple(mixed))):
        db = TrelmPython(str(tmp_path / name), DIM)
        assert db.add(ids, embeddings, ["{}"] * 3000) == 3000
        best = db.search_batch(queries, 1)
        assert [hits[0][0] for hits in best] == ids, name
        assert all(hits[0][1] == pytest.approx(1.0, abs=1e-5) for hits in best), name


def test_a_bad_value_after_many_good_rows_is_reported(db):
    rows = [vector(i) for i in range(1000)] + [[0.0] * (DIM - 1) + ["x"]]
    with pytest.raises(TypeError, match=r"^argument 'embeddings': must be real number, not str$"):
        db.add([f"v{i}" for i in range(1001)], rows, ["{}"] * 1001)


NOT_FINITE_IN_F32 = [float("nan"), float("inf"), float("-inf"), 1e39, -3.5e38]


# Vectors each of whose values is finite, but whose length is not a normal f32: its sum of squares
# passes the largest f32 (2^128 > FLT_MAX) or is nonzero and below the smallest normal one (2^-126).
# Powers of two make every sum exact, whatever order it is taken in.
LENGTHS_FLOAT32_CANNOT_HOLD = [
    ("every value 2^64", [2.0**64] * DIM, "4.3556142965880123e+40"),
    ("one value 2^64", [0.0] * (DIM - 1) + [2.0**64], "3.402823669209385e+38"),
    ("every value 2^-70", [2.0**-70] * DIM, "9.183549615799121e-41"),
    ("one value 2^-64", [2.0**-64] + [0.0] * (DIM - 1), "2.938735877055719e-39"),
]


def _with_a_value_not_finite(bad):
    values = vector(3)
    values[17] = bad

    def message(place, form):
        # array("f") narrows when it stores; the others narrow on the way in.
        shown = repr(array.array("f", [bad])[0] if form == "array f" else bad)
        return f"{place}[17] is not a finite float32 value: {shown}"
    return values, message


def _with_a_length_not_held(values, shown):
    return values, lambda place, form: f"{place} has a length float32 cannot hold (sum of squares {shown})"


REFUSED_VECTORS = ([(f"value {bad!r}", *_with_a_value_not_finite(bad)) for bad in NOT_FINITE_IN_F32] +
                   [(label, *_with_a_length_not_held(values, shown))
                    for label, values, shown in LENGTHS_FLOAT32_CANNOT_HOLD])


@pytest.mark.parametrize("values, message", [c[1:] for c in REFUSED_VECTORS], ids=[c[0] for c in REFUSED_VECTORS])
def test_vectors_without_float32_values_or_length_are_refused_in_every_form(filled, values, message):
    for name, query in _query_forms(values).items():
        with pytest.raises(ValueError) as info:
            filled.search(query, 5)
        assert str(info.value) == message("query", name), name
        with pytest.raises(ValueError) as info:
            filled.search_batch([vector(4), query], 5)
        assert str(info.value) == message("queries[1]", name), name
        with pytest.raises(ValueError) as info:
            filled.add(["x", "y"], [vector(4), query], ["{}"] * 2)
        assert str(info.value) == message("embeddings[1]", name), name
    assert filled.count() == 20 and "x" not in filled.get_all_ids()


@pytest.mark.parametrize("values", [
    [0.0] * DIM,
    [2.0**63, 2.0**63] + [0.0] * (DIM - 2),  # sum of squares 2^127, below FLT_MAX
    [2.0**-63] + [0.0] * (DIM - 1),  # sum of squares 2^-126, FLT_MIN itself
], ids=["zero", "largest", "smallest"])
def test_lengths_at_the_edges_of_float32_are_accepted(filled, values):
    assert len(filled.search(values, 5)) == 5
    assert len(filled.search_batch([values], 5)[0]) == 5
    assert filled.add(["x"], [values], ["{}"]) == 1


def _assert_length_refused(error, place, values):
    prefix = f"{place} has a length float32 cannot hold (sum of squares "
    text = str(error)
    assert text.startswith(prefix) and text.endswith(")"), text
    assert float(text[len(prefix):-1]) == pytest.approx(math.fsum(f32(v) ** 2 for v in values), rel=1e-12)


@pytest.mark.parametrize("as_buffers", [False, True], ids=["lists", "arrays"])
@pytest.mark.parametrize("other_at", [None, 1000, 1500])
@pytest.mark.parametrize("fault", ["nan", "long", "short"])
def test_the_first_bad_row_is_named_and_nothing_is_stored(db, fault, other_at, as_buffers):
    # Rows of plain floats or float buffers are read in bulk up to the first row of another kind
    # (other_at); the rest one by one. Either way the first bad row in order is the one reported,
    # whether a value or the length is what is wrong with it.
    rows = [vector(i) for i in range(2000)]
    if fault == "nan":
        rows[1200][5] = float("nan")
    else:
        rows[1200] = [v * (1e19 if fault == "long" else 1e-23) for v in rows[1200]]
    bad = list(rows[1200])
    rows[1900][0] = float("inf")
    rows[1950] = [v * 1e19 for v in rows[1950]]
    if as_buffers:
        rows = [array.array("d", row) for row in rows]
    if other_at is not None:
        rows[other_at] = [FloatLike(v) for v in rows[other_at]]
    with pytest.raises(ValueError) as info:
        db.add([f"v{i}" for i in range(2000)], rows, ["{}"] * 2000)
    if fault == "nan":
        assert str(info.value) == "embeddings[1200][5] is not a finite float32 value: nan"
    else:
        _assert_length_refused(info.value, "embeddings[1200]", bad)
    assert db.count() == 0 and db.get_all_ids() == []
    db.persist()
    assert db.count() == 0


def _database(path, mode, rows):
    """A database of `rows` that answers search() through `mode`'s index or store."""
    path = str(path)
    if mode == "flat":
        db = TrelmPython(path, DIM)
    elif mode == "hnsw":
        # A result set as large as the data makes the walk exhaustive: only scores can change it.
        db = TrelmPython.new_hnsw(path, DIM, ef_search=len(rows))
    elif mode == "sq8":
        db = TrelmPython.new_scalar_quantized(path, DIM, rows)
    elif mode == "pq":
        db = TrelmPython.new_product_quantized(path, DIM, rows)
    else:
        db = TrelmPython(path, DIM, "ivf")
        db.configure_ivf(nlist=8, nprobe=3)
    db.add([f"v{i}" for i in range(len(rows))], rows, ["{}"] * len(rows))
    if mode == "ivf":
        db.train_ivf()
    return db


def _assert_same_ranking(got, expected, what):
    assert [h[0] for h in got] == [h[0] for h in expected], what
    assert [h[1] for h in got] == pytest.approx([h[1] for h in expected], rel=1e-5, abs=1e-6), what


# Far from unit length, yet with squares f32 still holds: 1e17 and 1e-17 times a vector of
# components in [-1, 1] (in 128 dimensions) give sums of squares near 4e35 and 4e-33.
FAR_SCALES = [1e17, 1e-17]


@pytest.mark.parametrize("mode", ["flat", "hnsw", "sq8", "pq", "ivf"])
def test_queries_far_from_unit_length_rank_as_unscaled_ones_in_every_mode(tmp_path, mode):
    db = _database(tmp_path / "db", mode, [vector(i) for i in range(300)])
    queries = [vector(1000 + i) for i in range(8)]
    expected = [db.search(q, 5) for q in queries]
    expected_batch = db.search_batch(queries, 5)
    for scale in FAR_SCALES:
        scaled = [[v * scale for v in q] for q in queries]
        for i, q in enumerate(scaled):
            _assert_same_ranking(db.search(q, 5), expected[i], (scale, i))
        for i, hits in enumerate(db.search_batch(scaled, 5)):
            _assert_same_ranking(hits, expected_batch[i], ("batch", scale, i))


@pytest.mark.parametrize("scale", FAR_SCALES)
@pytest.mark.parametrize("mode", ["flat", "hnsw"])
def test_records_far_from_unit_length_rank_as_unscaled_ones(tmp_path, mode, scale):
    rows = [vector(i) for i in range(300)]
    plain = _database(tmp_path / "plain", mode, rows)
    scaled = _database(tmp_path / "scaled", mode, [[v * scale for v in row] for row in rows])
    for i in range(8):
        q = vector(1000 + i)
        _assert_same_ranking(scaled.search(q, 5), plain.search(q, 5), i)
        _assert_same_ranking(scaled.search_batch([q], 5)[0], plain.search_batch([q], 5)[0], ("batch", i))


# ---- borrowing ---------------------------------------------------------------------------------


class CallsBack:
    """A number whose conversion calls back into the database being converted for."""

    def __init__(self, callback):
        self.callback = callback

    def __float__(self):
        self.callback()
        return 0.0


REENTRANT = [
    # outer call (takes `probe` as a vector element), inner call, message
    (lambda db, p: db.search([p] + Q[1:], 1), lambda db: db.count(), "Already mutably borrowed"),
    (lambda db, p: db.search([p] + Q[1:], 1), lambda db: repr(db), "Already mutably borrowed"),
    (lambda db, p: db.search([p] + Q[1:], 1), lambda db: db.get_all_ids(), "Already mutably borrowed"),
    (lambda db, p: db.search([p] + Q[1:], 1), lambda db: db.add([], [], []), "Already borrowed"),
    (lambda db, p: db.search_batch([[p] + Q[1:]], 1), lambda db: db.persist(), "Already borrowed"),
    (lambda db, p: db.add(["a"], [[p] + Q[1:]], ["{}"]), lambda db: db.info(), "Already mutably borrowed"),
    (lambda db, p: db.add(["a"], [[p] + Q[1:]], ["{}"]), lambda db: db.delete([]), "Already borrowed"),
]


@pytest.mark.parametrize("outer, inner, message", REENTRANT)
def test_a_call_inside_another_meets_its_borrow(db, outer, inner, message):
    with pytest.raises(RuntimeError) as info:
        outer(db, CallsBack(lambda: inner(db)))
    assert str(info.value) == message
    # Every borrow was released on the way out.
    assert db.count() == 0
    assert db.delete([]) == 0


def test_calls_from_other_threads_fail_while_a_search_runs(db_dir):
    db = TrelmPython(db_dir, DIM)
    base = [vector(i) for i in range(1000)]
    n = 200_000
    for start in range(0, n, 50_000):
        ids = [f"v{i}" for i in range(start, start + 50_000)]
        db.add(ids, [base[i % 1000] for i in range(start, start + 50_000)], ["{}"] * 50_000)
    db.persist()

    stop = threading.Event()
    searches = []

    def search_until_stopped():
        while not stop.is_set():
            searches.append(len(db.search(vector(1), 10)))

    seen = set()
    worker = threading.Thread(target=search_until_stopped)
    worker.start()
    try:
        deadline = time.monotonic() + 60
        while len(seen) < 2 and time.monotonic() < deadline:
            for call in (db.count, lambda: db.add(["v0"], [base[0]], ["{}"])):
                try:
                    call()
                except RuntimeError as e:
                    seen.add(str(e))
                except ValueError:
                    pass  # the add got through between two searches: "v0" is known already
    finally:
        stop.set()
        worker.join()
    assert seen == {"Already mutably borrowed", "Already borrowed"}
    assert searches and all(k == 10 for k in searches)
    # Free again once the searches have returned.
    assert db.count() == n
    assert db.add(["new"], [base[0]], ["{}"]) == 1


# ---- faults and destruction --------------------------------------------------------------------


class LyingLength:
    """Claims a length no vector can hold; iterating it gives two numbers."""

    def __len__(self):
        return 2**62

    def __getitem__(self, i):
        if i < 2:
            return 0.0
        raise IndexError


def test_claimed_lengths_never_size_allocations(db):
    # The conversion trusts what iteration yields, not what __len__ claims.
    with pytest.raises(ValueError, match="Query dimension 2 doesn't match database dimension"):
        db.search(LyingLength(), 1)
    with pytest.raises(ValueError, match="Query 0 dimension 2 doesn't match database dimension"):
        db.search_batch([LyingLength()], 1)
    assert db.count() == 0


def test_destruction_never_raises_or_prints(db_dir, capfd):
    unraisable = []
    old_hook = sys.unraisablehook
    sys.unraisablehook = unraisable.append
    try:
        db = TrelmPython(db_dir, DIM)
        for failing in (lambda: db.search([0.0], 1), lambda: db.get("none"), lambda: db.search("x", 1)):
            with pytest.raises((ValueError, TypeError)):
                failing()
        db.add(["a"], [vector(0)], ['{"k": 1}'])
        del db
        gc.collect()
    finally:
        sys.unraisablehook = old_hook
    assert unraisable == []
    assert capfd.readouterr() == ("", "")
    # Destruction closed the directory: it can be opened again, with the vector stored.
    assert TrelmPython(db_dir, DIM).count() == 1

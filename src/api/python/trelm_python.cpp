/*
 * Defines the Python class TrelmPython, in which each instance owns one core database, and every
 * method through which Python reaches that database. Each entry point runs inside guarded, binds
 * its arguments by name, takes a shared or exclusive borrow on the instance's BorrowState, and
 * converts the arguments. It then calls the core, releasing the GIL around the long calls, and
 * turns the core's Result into a Python value through raise or to_python. The three static
 * constructors and tp_new open the database first and allocate the object through wrap only
 * afterwards. The type is built once from a spec and cached by trelm_python_type.
 */
#include "api/python/trelm_python.hpp"

#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "api/python/arguments.hpp"
#include "api/python/borrow.hpp"
#include "api/python/converters.hpp"
#include "api/python/errors.hpp"
#include "api/python/gil.hpp"
#include "api/python/object_ref.hpp"
#include "api/python/results.hpp"
#include "core/database/trelm_database.hpp"

namespace trelm::py {
namespace {

// PyObject_HEAD comes first so that a PyObject* to an instance can be cast to this struct, and the
// struct's sizeof is the basic size given in the type spec. The C++ members are constructed in
// wrap, and the database is destroyed in dealloc.
struct TrelmPythonObject {
  PyObject_HEAD
  std::unique_ptr<TrelmDatabase> db;
  BorrowState borrow;  // see borrow.hpp
};

// Applied to every self that the methods receive; the cast relies on the no-subclass rule stated
// at the type spec.
TrelmPythonObject& object(PyObject* self) { return *reinterpret_cast<TrelmPythonObject*>(self); }

// Moves a database into a new object of `type`. On failure the database is closed before
// returning (its stores flushed), and the allocation error stays set.
PyObject* wrap(PyTypeObject* type, std::unique_ptr<TrelmDatabase> db) {
  // tp_alloc returns plain memory, so the members are not yet C++ objects; placement new builds
  // them in place before any method can reach them.
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  new (&object(self).db) std::unique_ptr<TrelmDatabase>(std::move(db));
  new (&object(self).borrow) BorrowState();
  return self;
}

// Static constructors have no caller-supplied type to blame, so an allocation failure there is
// reported as a fault rather than as the interpreter's MemoryError.
PyObject* wrap_new(Result<std::unique_ptr<TrelmDatabase>> db) {
  // A core error is raised as ValueError or RuntimeError before any Python object exists.
  if (!db) return raise(db.error());
  PyObject* type = trelm_python_type();
  if (type == nullptr) return nullptr;
  PyObject* self = wrap(reinterpret_cast<PyTypeObject*>(type), std::move(*db));
  if (self == nullptr) {
    // PyErr_GetRaisedException takes the pending allocation error out. PyErr_Clear then drops any
    // error left by str() or by the UTF-8 conversion, so the panic raised next is the only error
    // set, with "unknown error" when no text could be had.
    Ref failure(PyErr_GetRaisedException());
    Ref text(failure ? PyObject_Str(failure.get()) : nullptr);
    const char* message = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
    PyErr_Clear();
    raise_panic(std::string("could not allocate a TrelmPython object: ") + (message ? message : "unknown error"));
  }
  return self;
}

using FastArgs = PyObject* const*;

// ---- constructors -------------------------------------------------------------------------------

constexpr const char* kNewNames[] = {"path", "dimension", "mode"};
constexpr Parameters kNew{"TrelmPython.__new__()", kNewNames, 1};

// Reached through TrelmPython(...). Unlike the static constructors, it allocates with the type
// Python passes in and leaves an allocation error as it is.
PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  return guarded([&]() -> PyObject* {
    PyObject* a[3];
    if (!kNew.bind(args, kwargs, a)) return nullptr;
    std::string path;
    // These starting values match the defaults in the class doc signature: dimension 1536 and mode
    // "flat".
    std::uint64_t dimension = 1536;
    std::string mode = "flat";
    if (!extract_argument(a[0], "path", path) || !extract_argument(a[1], "dimension", dimension) ||
        !extract_argument(a[2], "mode", mode)) {
      return nullptr;
    }
    auto db = TrelmDatabase::open(path, dimension, mode);
    // The database is opened before allocation, so a failed open never produces a half-built
    // object.
    if (!db) return raise(db.error());
    return wrap(type, std::move(*db));
  });
}

constexpr const char* kNewHnswNames[] = {"path", "dimension", "m", "ef_construction", "ef_search"};
constexpr Parameters kNewHnsw{"TrelmPython.new_hnsw()", kNewHnswNames, 1};

PyObject* new_hnsw(PyObject*, FastArgs args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  return guarded([&]() -> PyObject* {
    PyObject* a[5];
    if (!kNewHnsw.bind(args, nargs, kwnames, a)) return nullptr;
    std::string path;
    // The starting values match the new_hnsw doc signature: 1536, 16, 200 and 50.
    std::uint64_t dimension = 1536, m = 16, ef_construction = 200, ef_search = 50;
    if (!extract_argument(a[0], "path", path) || !extract_argument(a[1], "dimension", dimension) ||
        !extract_argument(a[2], "m", m) || !extract_argument(a[3], "ef_construction", ef_construction) ||
        !extract_argument(a[4], "ef_search", ef_search)) {
      return nullptr;
    }
    return wrap_new(TrelmDatabase::new_hnsw(path, dimension, m, ef_construction, ef_search));
  });
}

constexpr const char* kQuantizedNames[] = {"path", "dimension", "training_vectors"};
constexpr Parameters kNewScalar{"TrelmPython.new_scalar_quantized()", kQuantizedNames, 3};
constexpr Parameters kNewProduct{"TrelmPython.new_product_quantized()", kQuantizedNames, 3};

// One body serves both quantized constructors. kParams supplies the name used in argument errors,
// and kOpen supplies the core factory, as instantiated in kMethods for scalar and product
// quantization.
template <const Parameters& kParams, auto kOpen>
PyObject* new_quantized(PyObject*, FastArgs args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  return guarded([&]() -> PyObject* {
    PyObject* a[3];
    if (!kParams.bind(args, nargs, kwnames, a)) return nullptr;
    std::string path;
    std::uint64_t dimension = 0;
    FloatRows training;
    if (!extract_argument(a[0], "path", path) || !extract_argument(a[1], "dimension", dimension) ||
        !extract_argument(a[2], "training_vectors", training)) {
      return nullptr;
    }
    return wrap_new(kOpen(path, dimension, training));
  });
}

// ---- methods ----------------------------------------------------------------------------------

constexpr const char* kAddNames[] = {"ids", "embeddings", "metadatas"};
constexpr Parameters kAdd{"TrelmPython.add()", kAddNames, 3};

PyObject* add(PyObject* self, FastArgs args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  return guarded([&]() -> PyObject* {
    PyObject* a[3];
    if (!kAdd.bind(args, nargs, kwnames, a)) return nullptr;
    // Exclusive because add changes the database. The borrow is held until the lambda returns, so
    // it covers the core call made without the GIL below.
    ExclusiveBorrow borrow(object(self).borrow);
    if (!borrow) return nullptr;
    std::vector<std::string> ids;
    FloatRows embeddings;
    std::vector<std::string> metadatas;
    if (!extract_argument(a[0], "ids", ids) || !extract_argument(a[1], "embeddings", embeddings) ||
        !extract_argument(a[2], "metadatas", metadatas)) {
      return nullptr;
    }
    // Declared outside the block so that the result outlives the GilRelease scope. Raising or
    // building a Python int must wait until the GIL is back at the closing brace.
    Result<uint64_t> added;
    {
      GilRelease unlocked;  // a metadata commit may wait for an outside reader of metadata.db
      added = object(self).db->add(ids, embeddings, metadatas);
    }
    if (!added) return raise(added.error());
    return PyLong_FromUnsignedLongLong(*added);
  });
}

constexpr const char* kSearchNames[] = {"query", "k"};
constexpr Parameters kSearch{"TrelmPython.search()", kSearchNames, 2};

PyObject* search(PyObject* self, FastArgs args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  return guarded([&]() -> PyObject* {
    PyObject* a[2];
    if (!kSearch.bind(args, nargs, kwnames, a)) return nullptr;
    ExclusiveBorrow borrow(object(self).borrow);
    if (!borrow) return nullptr;
    std::vector<float> query;
    std::uint64_t k = 0;
    if (!extract_argument(a[0], "query", query) || !extract_argument(a[1], "k", k)) return nullptr;
    // Bound once after the borrow is taken; it is used inside the GIL-free block, where no Python
    // API may be called.
    TrelmDatabase& db = *object(self).db;
    Result<void> ready;
    Result<std::vector<IdHit>> hits;
    {
      // The persist before the search may build a graph or migrate: other threads run meanwhile.
      GilRelease unlocked;
      ready = db.search_prepare(query);
      // search_run happens only after a successful prepare. Otherwise hits keeps its default value
      // and is never read, because ready is checked first below.
      if (ready) hits = db.search_run(query, k);
    }
    if (!ready) return raise(ready.error());
    if (!hits) return raise(hits.error());
    // The hits become a list of (id, score) tuples in the order the core returned them.
    return to_python(std::span<const IdHit>(*hits));
  });
}

constexpr const char* kSearchBatchNames[] = {"queries", "k"};
constexpr Parameters kSearchBatch{"TrelmPython.search_batch()", kSearchBatchNames, 2};

PyObject* search_batch(PyObject* self, FastArgs args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  return guarded([&]() -> PyObject* {
    PyObject* a[2];
    if (!kSearchBatch.bind(args, nargs, kwnames, a)) return nullptr;
    ExclusiveBorrow borrow(object(self).borrow);
    if (!borrow) return nullptr;
    FloatRows queries;
    std::uint64_t k = 0;
    if (!extract_argument(a[0], "queries", queries) || !extract_argument(a[1], "k", k)) return nullptr;
    TrelmDatabase& db = *object(self).db;
    Result<void> ready;
    Result<std::vector<std::vector<IdHit>>> hits;
    {
      GilRelease unlocked;
      ready = db.search_batch_prepare(queries);
      // Same order of steps as search. Each inner vector from the core becomes its own list, in
      // the order the core returns them.
      if (ready) hits = db.search_batch_run(queries, k);
    }
    if (!ready) return raise(ready.error());
    if (!hits) return raise(hits.error());
    return to_python(std::span<const std::vector<IdHit>>(*hits));
  });
}

constexpr const char* kGetNames[] = {"id"};
constexpr Parameters kGet{"TrelmPython.get()", kGetNames, 1};

PyObject* get(PyObject* self, FastArgs args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  return guarded([&]() -> PyObject* {
    PyObject* a[1];
    if (!kGet.bind(args, nargs, kwnames, a)) return nullptr;
    // Shared because get only reads. The core call runs with the GIL held.
    SharedBorrow borrow(object(self).borrow);
    if (!borrow) return nullptr;
    std::string id;
    if (!extract_argument(a[0], "id", id)) return nullptr;
    auto text = object(self).db->get(id);
    if (!text) return raise(text.error());
    // An empty inner value returns None rather than raising; otherwise the stored text is returned
    // as a str.
    if (!*text) Py_RETURN_NONE;
    return to_python(std::string_view(**text));
  });
}

PyObject* count(PyObject* self, PyObject*) noexcept {
  return guarded([&]() -> PyObject* {
    SharedBorrow borrow(object(self).borrow);
    if (!borrow) return nullptr;
    // count cannot fail at this level and runs with the GIL held.
    return PyLong_FromUnsignedLongLong(object(self).db->count());
  });
}

PyObject* persist(PyObject* self, PyObject*) noexcept {
  return guarded([&]() -> PyObject* {
    ExclusiveBorrow borrow(object(self).borrow);
    if (!borrow) return nullptr;
    Result<void> done;
    {
      // Persist may build a graph, place IVF records or migrate: minutes for large databases.
      GilRelease unlocked;
      // Any core error is kept in done and raised only after the GIL is back.
      done = object(self).db->persist();
    }
    if (!done) return raise(done.error());
    Py_RETURN_NONE;
  });
}

constexpr const char* kDeleteNames[] = {"ids"};
constexpr Parameters kDelete{"TrelmPython.delete()", kDeleteNames, 1};

PyObject* delete_ids(PyObject* self, FastArgs args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  return guarded([&]() -> PyObject* {
    PyObject* a[1];
    if (!kDelete.bind(args, nargs, kwnames, a)) return nullptr;
    ExclusiveBorrow borrow(object(self).borrow);
    if (!borrow) return nullptr;
    std::vector<std::string> ids;
    if (!extract_argument(a[0], "ids", ids)) return nullptr;
    // remove returns a plain count rather than a Result, so this path has no core error to raise;
    // it runs with the GIL held.
    return PyLong_FromUnsignedLongLong(object(self).db->remove(ids));
  });
}

PyObject* get_all_ids(PyObject* self, PyObject*) noexcept {
  return guarded([&]() -> PyObject* {
    SharedBorrow borrow(object(self).borrow);
    if (!borrow) return nullptr;
    // The vector is kept in a local so that it outlives the span that to_python reads.
    const std::vector<std::string> ids = object(self).db->get_all_ids();
    return to_python(std::span<const std::string>(ids));
  });
}

constexpr const char* kSetModeNames[] = {"mode"};
constexpr Parameters kSetMode{"TrelmPython.set_mode()", kSetModeNames, 1};

PyObject* set_mode(PyObject* self, FastArgs args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  return guarded([&]() -> PyObject* {
    PyObject* a[1];
    if (!kSetMode.bind(args, nargs, kwnames, a)) return nullptr;
    ExclusiveBorrow borrow(object(self).borrow);
    if (!borrow) return nullptr;
    std::string mode;
    if (!extract_argument(a[0], "mode", mode)) return nullptr;
    // set_mode, like configure_ivf, runs with the GIL held and reports either success as None or
    // the core's error.
    if (auto done = object(self).db->set_mode(mode); !done) return raise(done.error());
    Py_RETURN_NONE;
  });
}

constexpr const char* kConfigureIvfNames[] = {"nlist", "nprobe"};
constexpr Parameters kConfigureIvf{"TrelmPython.configure_ivf()", kConfigureIvfNames, 0};

PyObject* configure_ivf(PyObject* self, FastArgs args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  return guarded([&]() -> PyObject* {
    PyObject* a[2];
    if (!kConfigureIvf.bind(args, nargs, kwnames, a)) return nullptr;
    ExclusiveBorrow borrow(object(self).borrow);
    if (!borrow) return nullptr;
    // These starting values match the configure_ivf doc signature: nlist=100 and nprobe=10.
    std::uint64_t nlist = 100, nprobe = 10;
    if (!extract_argument(a[0], "nlist", nlist) || !extract_argument(a[1], "nprobe", nprobe)) return nullptr;
    if (auto done = object(self).db->configure_ivf(nlist, nprobe); !done) return raise(done.error());
    Py_RETURN_NONE;
  });
}

PyObject* train_ivf(PyObject* self, PyObject*) noexcept {
  return guarded([&]() -> PyObject* {
    ExclusiveBorrow borrow(object(self).borrow);
    if (!borrow) return nullptr;
    Result<void> done;
    {
      GilRelease unlocked;
      // Training can be long, so other Python threads run meanwhile; the exclusive borrow stays
      // held throughout.
      done = object(self).db->train_ivf();
    }
    if (!done) return raise(done.error());
    Py_RETURN_NONE;
  });
}

PyObject* info(PyObject* self, PyObject*) noexcept {
  return guarded([&]() -> PyObject* {
    SharedBorrow borrow(object(self).borrow);
    if (!borrow) return nullptr;
    // The description is returned as a str, so repr and info give the same text.
    return to_python(std::string_view(object(self).db->describe()));
  });
}

// The null stands for the unused argument of a METH_NOARGS method, so repr(obj) equals obj.info().
PyObject* repr(PyObject* self) noexcept { return info(self, nullptr); }

void dealloc(PyObject* self) noexcept {
  // The type is read before the object is freed, because the final decref below still needs it.
  PyTypeObject* type = Py_TYPE(self);
  // release() forgets the pointer without closing it, so the destructor call below then finds null
  // and does nothing.
  if (!object(self).borrow.in_owner()) {
    // A forked child's copy: flushing it would write into the parent's files. Its memory is the
    // child's to lose; the descriptors go when the child exits.
    static_cast<void>(object(self).db.release());
  }
  // Flushes the stores and commits pending metadata; the core drops any error on the way.
  object(self).db.~unique_ptr();
  // No tp_free slot is listed in kSlots, so this is the one inherited from object, pairing with
  // the tp_alloc used in wrap.
  auto free_object = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_object(self);
  Py_DECREF(type);  // instances of heap types own a reference to their type
}

// ---- class ------------------------------------------------------------------------------------

// Method docstrings start with the text signature, which Python shows as __text_signature__.
#define TRELM_DOC(signature, text) signature "\n--\n\n" text

// CPython stores every method as a PyCFunction and calls it with the signature its flags imply.
// The cast passes through void(*)(), the usual generic function-pointer type, to reach that stored
// type.
template <class F>
PyCFunction as_method(F* f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// Static methods receive a null self, which new_hnsw and new_quantized leave unnamed. Both flag
// sets pass positional arguments as a vector plus a tuple of keyword names.
constexpr int kStatic = METH_STATIC | METH_FASTCALL | METH_KEYWORDS;
constexpr int kArgs = METH_FASTCALL | METH_KEYWORDS;

// The table ends in the all-null entry that CPython uses to find its end. Entries marked
// METH_NOARGS receive a null second argument.
PyMethodDef kMethods[] = {
    {"new_hnsw", as_method(&new_hnsw), kStatic,
     TRELM_DOC("new_hnsw(path, dimension=1536, m=16, ef_construction=200, ef_search=50)",
               "Create database with HNSW indexing\n\nArgs:\n    path: Database directory\n"
               "    dimension: Vector dimension\n    m: Graph connectivity (default: 16)\n"
               "    ef_construction: Build quality (default: 200)\n    ef_search: Search quality (default: 50)")},
    {"new_scalar_quantized",
     as_method(&new_quantized<kNewScalar, &TrelmDatabase::new_scalar_quantized>), kStatic,
     TRELM_DOC("new_scalar_quantized(path, dimension, training_vectors)",
               "Create database with Scalar Quantization (4x compression)\n\nArgs:\n"
               "    path: Database directory\n    dimension: Vector dimension\n"
               "    training_vectors: Sample vectors for training (1000+ recommended)\n\nNotes:\n"
               "    - 4x compression (float32 -> uint8)\n    - 95%+ recall typical\n    - Much faster than PQ")},
    {"new_product_quantized",
     as_method(&new_quantized<kNewProduct, &TrelmDatabase::new_product_quantized>), kStatic,
     TRELM_DOC("new_product_quantized(path, dimension, training_vectors)",
               "Create database with Product Quantization (32x compression)\n\nArgs:\n"
               "    path: Database directory\n    dimension: Vector dimension\n"
               "    training_vectors: Sample vectors for training (1000+ recommended)\n\nNotes:\n"
               "    - 32x compression (6KB -> 192 bytes)\n    - Good recall with re-ranking\n"
               "    - Supports any dimension divisible by M")},
    {"add", as_method(&add), kArgs,
     TRELM_DOC("add($self, ids, embeddings, metadatas)",
               "Add vectors to database\n\nArgs:\n    ids: List of string IDs\n"
               "    embeddings: List of vectors (each must match database dimension)\n"
               "    metadatas: List of JSON metadata strings\n\nReturns:\n    Number of vectors added")},
    {"search", as_method(&search), kArgs,
     TRELM_DOC("search($self, query, k)",
               "Search for k nearest neighbors\n\nArgs:\n    query: Query vector (must match database dimension)\n"
               "    k: Number of results\n\nReturns:\n    List of (id, score) tuples sorted by score descending")},
    {"search_batch", as_method(&search_batch), kArgs, TRELM_DOC("search_batch($self, queries, k)", "Batch search")},
    {"get", as_method(&get), kArgs, TRELM_DOC("get($self, id)", "")},
    {"count", as_method(&count), METH_NOARGS, TRELM_DOC("count($self)", "")},
    {"persist", as_method(&persist), METH_NOARGS, TRELM_DOC("persist($self)", "")},
    {"delete", as_method(&delete_ids), kArgs, TRELM_DOC("delete($self, ids)", "")},
    {"get_all_ids", as_method(&get_all_ids), METH_NOARGS,
     TRELM_DOC("get_all_ids($self)", "Get all IDs in the database")},
    {"set_mode", as_method(&set_mode), kArgs, TRELM_DOC("set_mode($self, mode)", "Set index mode")},
    {"configure_ivf", as_method(&configure_ivf), kArgs,
     TRELM_DOC("configure_ivf($self, nlist=100, nprobe=10)",
               "Configure IVF parameters\n\nArgs:\n    nlist: Number of partitions (centroids)\n"
               "    nprobe: Number of partitions to search (search quality vs speed)")},
    {"train_ivf", as_method(&train_ivf), METH_NOARGS, TRELM_DOC("train_ivf($self)", "Train IVF index")},
    {"info", as_method(&info), METH_NOARGS, TRELM_DOC("info($self)", "")},
    {nullptr, nullptr, 0, nullptr},
};

// The class doc carries only the constructor's signature: Python shows it as
// __text_signature__ and leaves __doc__ empty.
constexpr char kClassDoc[] = "TrelmPython(path, dimension=1536, mode=\"flat\")\n--\n\n";

// The type is built from these slots, and the list ends in the zero entry.
PyType_Slot kSlots[] = {
    {Py_tp_doc, const_cast<char*>(kClassDoc)},
    {Py_tp_new, reinterpret_cast<void*>(&tp_new)},
    {Py_tp_repr, reinterpret_cast<void*>(&repr)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc)},
    {Py_tp_methods, kMethods},
    {0, nullptr},
};

// The class has no module prefix of its own, so __module__ reads "builtins" although it is reached
// as trelm.TrelmPython; that name is part of the public surface. No BASETYPE:
// methods cast self to our layout, which a Python subclass could not promise. No GC flag: the
// object holds no Python references, so it can never be part of a cycle.
PyType_Spec kClassDefinition = {
    "builtins.TrelmPython",
    static_cast<int>(sizeof(TrelmPythonObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    kSlots,
};

}  // namespace

// The type is cached in a function static on the first success; a failed build leaves it null, so
// the next call tries again. The static holds the only reference and never gives it up, which is
// why callers receive a borrowed one.
PyObject* trelm_python_type() {
  static PyObject* type = nullptr;
  if (type == nullptr) type = PyType_FromSpec(&kClassDefinition);
  return type;
}

}  // namespace trelm::py

#include "api/python/converters.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>

#include <sys/mman.h>
#include <tbb/blocked_range.h>

#include "api/python/object_ref.hpp"
#include "core/large_array.hpp"
#include "core/pool_order.hpp"
#include "storage/vector_file.hpp"

namespace trelm::py {
namespace {

void raise_cannot_convert(PyObject* value, const char* target) {
  Ref name(PyType_GetQualName(Py_TYPE(value)));
  if (name) PyErr_Format(PyExc_TypeError, "'%U' object cannot be converted to '%s'", name.get(), target);
}

// What every list argument refuses before looking at its items: a str is a sequence, but
// treating "abc" as three items would hide a caller's mistake.
bool check_sequence(PyObject* value) {
  if (PyUnicode_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
    return false;
  }
  if (!PySequence_Check(value)) {
    raise_cannot_convert(value, "Sequence");
    return false;
  }
  return true;
}

// Only a hint: a failing __len__ must not fail the conversion, iteration decides. A user type can
// claim any length, so the hint is trusted only for exact lists and tuples (whose items exist);
// for others it is capped and the vectors grow as iteration really yields items.
std::size_t length_hint(PyObject* sequence) {
  const Py_ssize_t n = PySequence_Size(sequence);
  if (n < 0) {
    PyErr_Clear();
    return 0;
  }
  constexpr std::size_t kUntrustedHintCap = std::size_t{1} << 16;
  if (!PyList_CheckExact(sequence) && !PyTuple_CheckExact(sequence))
    return std::min(static_cast<std::size_t>(n), kUntrustedHintCap);
  return static_cast<std::size_t>(n);
}

// Calls f(item) for each item from index `first` on (only exact lists and tuples start later than
// 0), stopping at the first false. Exact lists and tuples are walked directly; the list's length
// is re-read on every step, as its iterator does, because item conversion may run Python code
// that changes the list.
template <class F>
bool for_each_item(PyObject* sequence, F&& f, Py_ssize_t first = 0) {
  if (PyList_CheckExact(sequence)) {
    for (Py_ssize_t i = first; i < PyList_GET_SIZE(sequence); ++i) {
      Ref item = Ref::borrow(PyList_GET_ITEM(sequence, i));
      if (!f(item.get())) return false;
    }
    return true;
  }
  if (PyTuple_CheckExact(sequence)) {
    for (Py_ssize_t i = first; i < PyTuple_GET_SIZE(sequence); ++i) {
      if (!f(PyTuple_GET_ITEM(sequence, i))) return false;
    }
    return true;
  }
  Ref iterator(PyObject_GetIter(sequence));
  if (!iterator) return false;
  while (Ref item{PyIter_Next(iterator.get())}) {
    if (!f(item.get())) return false;
  }
  return !PyErr_Occurred();
}

// The bits of |f|: those of an infinity or a NaN are kNotFinite or more. Their maximum over a
// block is a check that vectorises (an early exit or an or of comparisons does not).
std::uint32_t magnitude(float f) { return std::bit_cast<std::uint32_t>(f) & 0x7FFFFFFFu; }
constexpr std::uint32_t kNotFinite = 0x7F800000u;
bool not_finite(float f) { return magnitude(f) >= kNotFinite; }

// Which argument, and which row of it, a vector's values come from (row < 0: the argument is
// itself the vector).
struct Place {
  const char* name;
  Py_ssize_t row;
};

// The sum of squares of a vector's f32 values, in double: there every square is exact and no sum
// of them overflows. Value j is added to partial sum j % kLanes, so that the loops that convert a
// row carry it and still vectorise; the partial sums are folded in one fixed order, so a row's sum
// is the same whichever path read it.
struct SquareSum {
  static constexpr std::size_t kLanes = 8;
  std::array<double, kLanes> lane{};

  void add(std::size_t j, float f) {
    const double d = f;
    lane[j % kLanes] += d * d;
  }
  double total() const {
    double sum = 0.0;
    for (double d : lane) sum += d;
    return sum;
  }
};

SquareSum square_sum(const float* values, std::size_t n) {
  SquareSum sum;
  for (std::size_t j = 0; j < n; ++j) sum.add(j, values[j]);
  return sum;
}

// A vector's length must be a normal f32 for its scores to mean anything: a sum of squares past
// the largest f32 overflows in the scores' f32 arithmetic, and a nonzero one below the smallest
// normal f32 goes subnormal or to zero there. Such a vector would score alike against every
// record, or rank unrelated ones first. The zero vector is accepted: what it scores is set by a
// rule, not left to rounding. Flat, HNSW and IVF take its cosine distance as 0 to another zero
// vector and 1 to any other (SimSIMD's rule, which the scan's kernels keep), so it scores 1.0
// against a zero record and 0.5 against the rest; SQ8 and PQ score a zero query 0 against every
// record.
bool length_unholdable(double sum_of_squares) {
  return sum_of_squares > static_cast<double>(std::numeric_limits<float>::max()) ||
         (sum_of_squares > 0.0 && sum_of_squares < static_cast<double>(std::numeric_limits<float>::min()));
}

bool refuse_length(const Place& place, double sum_of_squares) {
  char* text = PyOS_double_to_string(sum_of_squares, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
  if (text == nullptr) return false;
  if (place.row < 0)
    PyErr_Format(PyExc_ValueError, "%s has a length float32 cannot hold (sum of squares %s)", place.name, text);
  else
    PyErr_Format(PyExc_ValueError, "%s[%zd] has a length float32 cannot hold (sum of squares %s)", place.name,
                 place.row, text);
  PyMem_Free(text);
  return false;
}

// A value that is NaN or infinite once narrowed to f32 (1e39 is finite only as a double) would
// score every stored record alike, or poison a quantizer: it is refused, named by its position.
bool refuse_not_finite(const Place& place, std::size_t column, double value) {
  char* text = PyOS_double_to_string(value, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
  if (text == nullptr) return false;
  if (place.row < 0)
    PyErr_Format(PyExc_ValueError, "%s[%zu] is not a finite float32 value: %s", place.name, column, text);
  else
    PyErr_Format(PyExc_ValueError, "%s[%zd][%zu] is not a finite float32 value: %s", place.name, place.row, column,
                 text);
  PyMem_Free(text);
  return false;
}

// The values of one vector, appended to `out` from its current end. A vector is read by one path
// (values one by one, or one buffer), so `squares` covers it from its first value.
struct RowOut {
  std::vector<float>& out;
  const std::size_t start;
  const Place place;
  SquareSum squares;

  RowOut(std::vector<float>& values, Place where) : out(values), start(values.size()), place(where) {}

  bool push(double d) {
    const float f = static_cast<float>(d);
    if (not_finite(f)) [[unlikely]]
      return refuse_not_finite(place, out.size() - start, d);
    squares.add(out.size() - start, f);
    out.push_back(f);
    return true;
  }
  // Once every value is in: refuses a vector whose length f32 cannot hold.
  bool finish() const {
    const double sum = squares.total();
    if (length_unholdable(sum)) [[unlikely]]
      return refuse_length(place, sum);
    return true;
  }
};

bool append_float(PyObject* item, RowOut& row) {
  double d;
  if (PyFloat_CheckExact(item)) {
    d = PyFloat_AS_DOUBLE(item);
  } else {
    d = PyFloat_AsDouble(item);  // __float__, then __index__
    if (d == -1.0 && PyErr_Occurred()) return false;
  }
  return row.push(d);
}

// Exact floats in an exact list are read without reference counting or Python calls; anything
// else in the list takes the general path for that item.
bool append_list_floats(PyObject* list, RowOut& row) {
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
    PyObject* item = PyList_GET_ITEM(list, i);
    if (PyFloat_CheckExact(item)) {
      if (!row.push(PyFloat_AS_DOUBLE(item))) return false;
      continue;
    }
    Ref held = Ref::borrow(item);  // its conversion may drop it from the list
    if (!append_float(item, row)) return false;
  }
  return true;
}

// Reserves room for `extra` more values without defeating geometric growth: rows are appended
// one after another to one vector, and exact-fit reservations would copy it once per row.
void make_room(std::vector<float>& out, std::size_t extra) {
  const std::size_t needed = out.size() + extra;
  if (needed > out.capacity()) out.reserve(std::max(needed, 2 * out.capacity()));
}

// True when `name` on the type is a slot of a C type, not a method written in Python.
bool slot_from_c(PyTypeObject* type, const char* name) {
  Ref attribute(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), name));
  if (!attribute) {
    PyErr_Clear();
    return false;
  }
  return Py_IS_TYPE(attribute.get(), &PyWrapperDescr_Type);
}

// Element type of a buffer format, if it is a native f32 or f64 ('<' too on little-endian hosts).
char native_float_format(const char* format) {
  if (format == nullptr) return 0;
  if (*format == '@' || *format == '=' || (*format == '<' && std::endian::native == std::endian::little)) ++format;
  if ((format[0] == 'f' || format[0] == 'd') && format[1] == '\0') return format[0];
  return 0;
}

enum class BufferRead { Skipped, Read, Refused };

// array.array, NumPy vectors, memoryviews: one contiguous block of f32 or f64 holds the same
// values that iterating over it would give, and is read at memory speed. A Python class that
// defines its own buffer, iteration or length is left to the general path (Skipped), where its
// code runs.
bool buffer_is_its_values(PyTypeObject* type) {
  return slot_from_c(type, "__buffer__") && slot_from_c(type, "__iter__") && slot_from_c(type, "__len__");
}

// The answer for the last immutable type asked about (array.array, NumPy's arrays, memoryview):
// three attribute lookups on every query otherwise. The type is held so that its address cannot
// be taken by another one.
bool buffer_is_its_values_cached(PyTypeObject* type) {
  static PyTypeObject* known = nullptr;
  static bool answer = false;
  if (type == known) return answer;
  const bool now = buffer_is_its_values(type);
  if (PyType_HasFeature(type, Py_TPFLAGS_IMMUTABLETYPE)) {
    Py_INCREF(type);
    Py_XDECREF(known);
    known = type;
    answer = now;
  }
  return now;
}

// A row's floats as one block, when the row is a buffer that holds its values (array.array,
// NumPy vectors, memoryviews) of native f32 or f64 in one dimension. The view stays acquired (and
// the row's length fixed) until released.
bool float_view(PyObject* row, Py_buffer& view, char& kind) {
  if (!PyObject_CheckBuffer(row) || !buffer_is_its_values_cached(Py_TYPE(row))) return false;
  if (PyObject_GetBuffer(row, &view, PyBUF_FORMAT | PyBUF_C_CONTIGUOUS) != 0) {
    PyErr_Clear();
    return false;
  }
  kind = native_float_format(view.format);
  if (kind != 0 && view.ndim == 1 && view.itemsize == (kind == 'f' ? 4 : 8)) return true;
  PyBuffer_Release(&view);
  return false;
}

// What one pass over a row's values learns besides copying them.
struct RowCheck {
  std::uint32_t top = 0;  // the largest magnitude(): kNotFinite or more when a value is not finite
  SquareSum squares;
};

// Copies n values of a float buffer of `kind` into dst, narrowed to f32, checking them in the same
// pass. Whole groups of SquareSum::kLanes values fill the partial sums lane by lane, which is what
// lets the loop vectorise.
template <class T>
RowCheck copy_as_floats(const unsigned char* src, std::size_t n, float* dst) {
  constexpr std::size_t kLanes = SquareSum::kLanes;
  RowCheck check;
  const auto take = [&](std::size_t i) {
    T given;
    std::memcpy(&given, src + i * sizeof(T), sizeof given);
    const float f = static_cast<float>(given);
    dst[i] = f;
    check.top = std::max(check.top, magnitude(f));
    return f;
  };
  std::size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    for (std::size_t l = 0; l < kLanes; ++l) {
      const double d = take(i + l);
      check.squares.lane[l] += d * d;
    }
  }
  for (; i < n; ++i) check.squares.add(i, take(i));
  return check;
}

RowCheck copy_floats(const unsigned char* src, char kind, std::size_t n, float* dst) {
  return kind == 'f' ? copy_as_floats<float>(src, n, dst) : copy_as_floats<double>(src, n, dst);
}

// Value i of a float buffer as the caller gave it (before narrowing), for the error message.
double given_float(const unsigned char* src, char kind, std::size_t i) {
  if (kind == 'f') {
    float f;
    std::memcpy(&f, src + i * sizeof(float), sizeof f);
    return f;
  }
  double d;
  std::memcpy(&d, src + i * sizeof(double), sizeof d);
  return d;
}

BufferRead append_buffer_floats(PyObject* value, RowOut& row) {
  Py_buffer view;
  char kind = 0;
  if (!float_view(value, view, kind)) return BufferRead::Skipped;
  struct Release {
    Py_buffer* view;
    ~Release() { PyBuffer_Release(view); }
  } release{&view};
  const auto n = static_cast<std::size_t>(view.len / view.itemsize);
  std::vector<float>& out = row.out;
  make_room(out, n);
  const std::size_t base = out.size();
  out.resize(base + n);
  float* dst = out.data() + base;
  const auto* src = static_cast<const unsigned char*>(view.buf);
  const RowCheck check = copy_floats(src, kind, n, dst);
  // Only a block that holds a bad value is looked at again.
  if (check.top >= kNotFinite) [[unlikely]] {
    const auto i = static_cast<std::size_t>(std::find_if(dst, dst + n, not_finite) - dst);
    refuse_not_finite(row.place, base - row.start + i, given_float(src, kind, i));
    return BufferRead::Refused;
  }
  row.squares = check.squares;
  return BufferRead::Read;
}

bool append_values(PyObject* value, RowOut& row) {
  if (PyList_CheckExact(value)) return append_list_floats(value, row);
  if (PyTuple_CheckExact(value)) {
    make_room(row.out, static_cast<std::size_t>(PyTuple_GET_SIZE(value)));
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(value); ++i) {
      if (!append_float(PyTuple_GET_ITEM(value, i), row)) return false;
    }
    return true;
  }
  switch (append_buffer_floats(value, row)) {
    case BufferRead::Read:
      return true;
    case BufferRead::Refused:
      return false;
    case BufferRead::Skipped:
      break;
  }
  make_room(row.out, length_hint(value));
  return for_each_item(value, [&](PyObject* item) { return append_float(item, row); });
}

// Appends the numbers of one sequence, whatever its kind, after the checks every list takes, and
// checks the vector they make.
bool append_floats(PyObject* value, RowOut& row) {
  return check_sequence(value) && append_values(value, row) && row.finish();
}

// Rows times the length of the first row, when both lengths are certain (exact lists and
// tuples), so that a large add() fills one allocation instead of regrowing.
std::size_t values_hint(PyObject* rows, std::size_t row_count) {
  if (row_count == 0 || !(PyList_CheckExact(rows) || PyTuple_CheckExact(rows))) return 0;
  PyObject* first = PySequence_Fast_GET_ITEM(rows, 0);
  if (!(PyList_CheckExact(first) || PyTuple_CheckExact(first))) return 0;
  const auto width = static_cast<std::size_t>(PySequence_Fast_GET_SIZE(first));
  // Rows wider than any database takes are refused after conversion: their width must not size
  // memory for all the rows.
  if (width > MAX_DIMENSION) return 0;
  return row_count * width;
}

// Faults in the pages of a large fresh block on all cores, in huge pages where the kernel has them.
// The first touch of new memory is what costs most in a large conversion, more than reading the
// floats (page faults, and on a virtual machine the host's faults behind them): large pages make
// fewer faults, and all cores take them side by side. Contents are left as they are; both calls
// are only advice, and a kernel that does not know them declines.
void prefault(float* begin, float* end) {
  constexpr std::uintptr_t kPage = 4096;
  constexpr std::size_t kChunk = std::size_t{8} << 20;
  const std::uintptr_t first = (reinterpret_cast<std::uintptr_t>(begin) + kPage - 1) & ~(kPage - 1);
  const std::uintptr_t last = reinterpret_cast<std::uintptr_t>(end) & ~(kPage - 1);
  if (last <= first || last - first < 4 * kChunk) return;
  advise_huge_pages(reinterpret_cast<void*>(first), last - first);
  const std::size_t chunks = (last - first + kChunk - 1) / kChunk;
  pool_for(std::size_t{0}, chunks, [&](std::size_t i) {
    const std::uintptr_t from = first + i * kChunk;
    madvise(reinterpret_cast<void*>(from), std::min<std::uintptr_t>(kChunk, last - from), MADV_POPULATE_WRITE);
  });
}

// The bulk of a large add(): leading rows that are exact lists or tuples of exact floats, or
// buffers of floats. Reading them runs no Python code, and with the GIL held on this thread
// nothing can change them, so their values are read on all cores (the work is bound by fetching
// one float object per value, or by faulting in fresh memory for buffers).
// Sets `done` to how many leading rows of `rows` (an exact list or tuple) were appended; the row
// that stopped this, if any, is left to the general path, which then runs its Python code in
// order. False, with ValueError set, when one of those rows holds a value that is not finite.
bool append_plain_rows(PyObject* rows, FloatRows& out, const char* name, std::size_t& done) {
  struct Row {
    PyObject* const* items;       // a list's or tuple's, or null for a buffer
    const unsigned char* floats;  // a buffer's
    char kind;                    // 'f' or 'd' for a buffer
    std::size_t size;
    std::size_t start;  // offset of its first value in out.mutable_values()
  };
  struct Views {
    std::vector<Py_buffer> held;
    ~Views() {
      for (Py_buffer& v : held) PyBuffer_Release(&v);
    }
  } views;
  std::vector<Row> plain;
  const Py_ssize_t row_count = PySequence_Fast_GET_SIZE(rows);
  PyObject* const* row_objects = PySequence_Fast_ITEMS(rows);
  std::vector<float>& values = out.mutable_values();
  const std::size_t rows_before = out.size();
  std::size_t end = values.size();
  for (Py_ssize_t i = 0; i < row_count; ++i) {
    PyObject* row = row_objects[i];
    if (PyList_CheckExact(row) || PyTuple_CheckExact(row)) {
      const auto size = static_cast<std::size_t>(PySequence_Fast_GET_SIZE(row));
      plain.push_back({PySequence_Fast_ITEMS(row), nullptr, 0, size, end});
      end += size;
      continue;
    }
    Py_buffer view;
    char kind = 0;
    if (!float_view(row, view, kind)) break;
    views.held.push_back(view);
    const auto size = static_cast<std::size_t>(view.len / view.itemsize);
    plain.push_back({nullptr, static_cast<const unsigned char*>(view.buf), kind, size, end});
    end += size;
  }
  done = 0;
  if (plain.empty()) return true;

  make_room(values, end - values.size());
  prefault(values.data() + values.size(), values.data() + end);
  // FloatRows records a row's end from the current size, so every row's room is made in order
  // here; the values are filled in below.
  for (const Row& row : plain) {
    values.resize(row.start + row.size);
    out.end_row();
  }

  const std::size_t width = std::max<std::size_t>(plain.front().size, 1);
  const std::size_t grain = std::max<std::size_t>(1, (std::size_t{1} << 15) / width);
  // Rows past the first of another kind are left to the general path, and rows past the first
  // with a bad value are not needed: neither is read once it is known.
  std::atomic<std::size_t> first_other{plain.size()};
  std::atomic<std::size_t> first_bad{plain.size()};
  const auto lower = [](std::atomic<std::size_t>& first, std::size_t i) {
    std::size_t seen = first.load(std::memory_order_relaxed);
    while (i < seen && !first.compare_exchange_weak(seen, i, std::memory_order_relaxed)) {
    }
  };
  float* data = values.data();
  pool_for(tbb::blocked_range<std::size_t>(0, plain.size(), grain), [&](const auto& range) {
    for (std::size_t i = range.begin(); i != range.end(); ++i) {
      if (i > first_other.load(std::memory_order_relaxed) || i > first_bad.load(std::memory_order_relaxed)) return;
      const Row& row = plain[i];
      float* dst = data + row.start;
      RowCheck check;
      if (row.items == nullptr) {
        check = copy_floats(row.floats, row.kind, row.size, dst);
      } else {
        for (std::size_t j = 0; j < row.size; ++j) {
          PyObject* item = row.items[j];
          if (!PyFloat_CheckExact(item)) {
            lower(first_other, i);
            return;  // the rows after it are not needed
          }
          const float f = static_cast<float>(PyFloat_AS_DOUBLE(item));
          dst[j] = f;
          check.top = std::max(check.top, magnitude(f));
          check.squares.add(j, f);
        }
      }
      if (check.top >= kNotFinite || length_unholdable(check.squares.total())) [[unlikely]]
        lower(first_bad, i);
    }
  });

  done = first_other.load();
  if (const std::size_t i = first_bad.load(); i < done) {
    const Row& row = plain[i];
    const float* dst = data + row.start;
    const Place place{name, static_cast<Py_ssize_t>(i)};
    const auto j = static_cast<std::size_t>(std::find_if(dst, dst + row.size, not_finite) - dst);
    if (j == row.size) return refuse_length(place, square_sum(dst, row.size).total());
    const double given = row.items ? PyFloat_AS_DOUBLE(row.items[j]) : given_float(row.floats, row.kind, j);
    return refuse_not_finite(place, j, given);
  }
  if (done < plain.size()) {
    // Rare (a row holding ints or other numbers): keep only the rows before it.
    FloatRows kept;
    kept.reserve(out.size(), values.size());
    for (std::size_t r = 0; r < rows_before + done; ++r) kept.add_row(out.row(r));
    out = std::move(kept);
  }
  return true;
}

}  // namespace

bool extract(PyObject* value, std::string& out) {
  if (!PyUnicode_Check(value)) {
    raise_cannot_convert(value, "PyString");
    return false;
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(value, &size);
  if (data == nullptr) return false;
  out.assign(data, static_cast<std::size_t>(size));
  return true;
}

bool extract(PyObject* value, std::uint64_t& out) {
  Ref index;
  PyObject* number = value;
  if (!PyLong_Check(value)) {
    index.reset(PyNumber_Index(value));
    if (!index) return false;
    number = index.get();
  }
  const unsigned long long v = PyLong_AsUnsignedLongLong(number);
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  out = v;
  return true;
}

bool extract(PyObject* value, std::vector<float>& out, const char* name) {
  if (PyList_CheckExact(value)) make_room(out, static_cast<std::size_t>(PyList_GET_SIZE(value)));
  RowOut row(out, Place{name, -1});
  return append_floats(value, row);
}

bool extract(PyObject* value, FloatRows& out, const char* name) {
  if (!check_sequence(value)) return false;
  const std::size_t rows = length_hint(value);
  out.reserve(rows, values_hint(value, rows));
  std::size_t done = 0;
  if ((PyList_CheckExact(value) || PyTuple_CheckExact(value)) && !append_plain_rows(value, out, name, done))
    return false;
  auto index = static_cast<Py_ssize_t>(done);
  return for_each_item(
      value,
      [&](PyObject* row) {
        RowOut values(out.mutable_values(), Place{name, index++});
        if (!append_floats(row, values)) return false;
        out.end_row();
        return true;
      },
      static_cast<Py_ssize_t>(done));
}

bool extract(PyObject* value, std::vector<std::string>& out) {
  if (!check_sequence(value)) return false;
  out.reserve(length_hint(value));
  return for_each_item(value, [&](PyObject* item) {
    std::string text;
    if (!extract(item, text)) return false;
    out.push_back(std::move(text));
    return true;
  });
}

void name_argument_error(const char* name) {
  PyObject* raised = PyErr_GetRaisedException();
  if (raised == nullptr || Py_TYPE(raised) != reinterpret_cast<PyTypeObject*>(PyExc_TypeError)) {
    PyErr_SetRaisedException(raised);
    return;
  }
  Ref original(raised);
  Ref text(PyObject_Str(original.get()));
  if (!text) {
    PyErr_WriteUnraisable(original.get());
    text.reset(PyUnicode_FromString("<unprintable TypeError object>"));
    if (!text) return;
  }
  // Dropping the original conversion error from the chain keeps the message the only thing the
  // caller needs to read; what caused it (normally nothing) is kept.
  Ref cause(PyException_GetCause(original.get()));
  PyErr_Format(PyExc_TypeError, "argument '%s': %U", name, text.get());
  PyObject* named = PyErr_GetRaisedException();
  PyException_SetCause(named, cause.release());
  PyErr_SetRaisedException(named);
}

}  // namespace trelm::py

#pragma once
// One error type for the whole core: a message plus the chain of causes beneath it.
// The Python boundary shows only the outermost message; the chain is for tests and debugging.
#include <cerrno>
#include <cstring>
#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace trelm {

class Error {
 public:
  // How the Python boundary raises it: argument checks are ValueErrors, everything else RuntimeError.
  enum class Kind : unsigned char { Runtime, Value };

  explicit Error(std::string message, Kind kind = Kind::Runtime) : kind_(kind) {
    chain_.push_back(std::move(message));
  }

  // Wrap this error under a new outer message (the cause stays in the chain).
  Error context(std::string outer) && {
    chain_.insert(chain_.begin(), std::move(outer));
    return std::move(*this);
  }
  Error context(std::string outer) const& { return Error(*this).context(std::move(outer)); }

  const std::string& message() const { return chain_.front(); }
  const std::vector<std::string>& chain() const { return chain_; }
  Kind kind() const { return kind_; }
  int os_code() const { return os_code_; }

  // "outer: cause: root", for logs and test failures.
  std::string full() const {
    std::string out;
    for (size_t i = 0; i < chain_.size(); ++i) {
      if (i) out += ": ";
      out += chain_[i];
    }
    return out;
  }

  // A system error, worded as "Not a directory (os error 20)".
  static Error os(int errnum) {
    Error e(std::string(std::strerror(errnum)) + " (os error " + std::to_string(errnum) + ")");
    e.os_code_ = errnum;
    return e;
  }
  static Error last_os() { return os(errno); }
  static Error value(std::string message) { return Error(std::move(message), Kind::Value); }

 private:
  std::vector<std::string> chain_;  // outermost first
  Kind kind_ = Kind::Runtime;
  int os_code_ = 0;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }
inline std::unexpected<Error> fail_os(int errnum) { return std::unexpected(Error::os(errnum)); }
inline std::unexpected<Error> fail_value(std::string message) {
  return std::unexpected(Error::value(std::move(message)));
}

}  // namespace trelm

// Propagate an error from an expression returning Result<T>; yields the value otherwise.
#define TRELM_TRY(expr)                                              \
  ({                                                                 \
    auto&& trelm_try_result_ = (expr);                               \
    if (!trelm_try_result_) return std::unexpected(std::move(trelm_try_result_).error()); \
    std::move(trelm_try_result_).value();                            \
  })
#define TRELM_TRY_VOID(expr)                                         \
  do {                                                               \
    auto&& trelm_try_result_ = (expr);                               \
    if (!trelm_try_result_) return std::unexpected(std::move(trelm_try_result_).error()); \
  } while (0)

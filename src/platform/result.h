// The outcome of a call that can fail: a value, or the reason it failed in
// words (the system's own text, with what was being done). Used across the
// platform calls and the programs' logic, so that no failure comes back
// without its reason.
//
// Who names the file: the code that was handed its name, once. A platform
// call that takes a file's name, or a handle opened by name, puts the name
// in every failure it gives, with the step where the caller cannot know it,
// and the system's reason last: "log.log: cannot open: Permission denied",
// "cannot create page.html.tmp: No such file or directory". Code that passes
// such a failure on adds what it was doing ("cannot save the cursor: ..."),
// never the name again. Above the platform the same holds: whoever first
// knows the name (a parser of a file's contents, say) names it, and no one
// after.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace varnholt::platform {

// Why something failed, as a sentence fragment: "x: No such file or
// directory".
struct Failure {
  std::string reason;
};

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}                   // NOLINT: implicit by design
  Result(Failure failure) : error_(std::move(failure.reason)) {}  // NOLINT

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }

  // Only when ok().
  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }

  // Empty when ok().
  const std::string& error() const { return error_; }
  // The failure as it is, to pass on: `if (!file) return file.failure();`.
  // Only when !ok().
  Failure failure() const { return Failure{error_}; }

 private:
  std::optional<T> value_;
  std::string error_;
};

// Success or a reason, for calls that return nothing else.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Failure failure) : error_(std::move(failure.reason)), ok_(false) {}  // NOLINT

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const std::string& error() const { return error_; }
  // As Result::failure; only when !ok().
  Failure failure() const { return Failure{error_}; }

 private:
  std::string error_;
  bool ok_ = true;
};

}  // namespace varnholt::platform

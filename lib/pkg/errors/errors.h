// Error values for the whole project.
//
// An Error carries a message and, optionally, the error it wraps (its cause).
// A wrapping error's message is its own words, ": ", then the cause's message,
// so a reported message reads from the outermost context to the root cause.
// Copies of an Error share one immutable node, which gives fixed error values
// an identity: Is() asks whether a chain holds that very value.
//
// Errors travel as values through std::expected; no function of the project
// throws across its interfaces.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace kestrune::errors {

class Error {
 public:
  // A new error with the given message and no cause.
  explicit Error(std::string message);

  // A new error reading "context: <cause's message>", with `cause` attached.
  Error(std::string_view context, Error cause);

  // The file-system error "op path: reason" for the system error number
  // `errnum`; the reason is the system's text with a lower-case first letter
  // ("open /a/b: no such file or directory").
  static Error FromErrno(std::string_view op, std::string_view path, int errnum);

  // The whole message, cause included.
  const std::string& message() const { return node_->message; }

  // The attached cause, or nullptr when there is none.
  const Error* cause() const { return node_->cause.get(); }

  // The system error number this error (not its causes) stands for, 0 if none.
  int sys_errno() const { return node_->sys_errno; }

  // True when this error or any error in its cause chain is `target` itself
  // (the same value, not merely the same text).
  bool Is(const Error& target) const;

  // True when this error or any cause carries the system error number `errnum`.
  bool HasErrno(int errnum) const;

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Error> cause;
    int sys_errno = 0;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

  std::shared_ptr<const Node> node_;
};

// The result of an operation that returns nothing or an error.
using Status = std::expected<void, Error>;

// The result of an operation that returns a T or an error.
template <typename T>
using Result = std::expected<T, Error>;

// The system's reason text for `errnum`, with a lower-case first letter.
std::string ErrnoText(int errnum);

// A new error whose message is the formatted text; it has no cause.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

// A new error reading "<formatted text>: <cause's message>", keeping `cause`
// attached (the "%w" of a message format that ends in ": %w").
template <typename... Args>
Error Wrapf(Error cause, fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...), std::move(cause));
}

// `text` in double quotes with Go-style escapes (the "%q" of a message
// format): a backslash before '"' and '\', \a \b \f \n \r \t \v for those
// controls, \xNN for other control bytes, DEL and bytes that are not valid
// UTF-8; printable UTF-8 is copied unchanged.
std::string Quote(std::string_view text);

}  // namespace kestrune::errors

#pragma once

#include <string>

namespace korvalen::platform {

enum class IoErrorKind { NotFound, PermissionDenied, AlreadyExists, InvalidInput, Other };

// An input/output error: either one the operating system reported (an errno value) or one the
// program made with its own text ("expected a regular file", "Snapshot not found").
class IoError {
 public:
  static IoError from_errno(int code);
  static IoError invalid_input(std::string text);
  static IoError not_found(std::string text);

  IoErrorKind kind() const { return kind_; }
  // The errno value for an operating-system error, 0 for one the program made.
  int os_code() const { return os_code_; }
  // The system's message followed by " (os error N)", or the program's own text.
  std::string to_string() const;

  bool operator==(const IoError&) const = default;

 private:
  IoError(IoErrorKind kind, int os_code, std::string text)
      : kind_(kind), os_code_(os_code), text_(std::move(text)) {}

  IoErrorKind kind_;
  int os_code_;
  std::string text_;
};

}  // namespace korvalen::platform

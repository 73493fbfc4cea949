#include "korvalen/platform/io_error.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "korvalen/text/utf8.h"

namespace korvalen::platform {
namespace {

// strerror_r comes in two shapes: the GNU one returns the message (which may or may not be the
// buffer), the XSI one fills the buffer and returns a status. Overloading on the return type
// picks the right reading without depending on which feature macros the build happens to set.
[[maybe_unused]] std::string message_from(const char* gnu_result, const char* /*buffer*/) {
  return gnu_result;
}

[[maybe_unused]] std::string message_from(int xsi_status, const char* buffer) {
  if (xsi_status != 0) return "Unknown error";
  return buffer;
}

// strerror itself is not thread-safe: it may hand back a shared static buffer. The message comes
// in the locale's encoding (GTK sets the user's locale), which need not be UTF-8.
std::string system_message(int code) {
  char buffer[256] = {};
  return text::to_utf8_lossy(message_from(::strerror_r(code, buffer, sizeof buffer), buffer));
}

IoErrorKind kind_of_errno(int code) {
  switch (code) {
    case ENOENT:
      return IoErrorKind::NotFound;
    case EACCES:
    case EPERM:
      return IoErrorKind::PermissionDenied;
    case EEXIST:
      return IoErrorKind::AlreadyExists;
    case EINVAL:
      return IoErrorKind::InvalidInput;
    default:
      return IoErrorKind::Other;
  }
}

}  // namespace

IoError IoError::from_errno(int code) {
  // The message is formed once here so that copies compare equal and printing cannot fail.
  return IoError(kind_of_errno(code), code,
                 system_message(code) + " (os error " + std::to_string(code) + ")");
}

IoError IoError::invalid_input(std::string text) {
  return IoError(IoErrorKind::InvalidInput, 0, std::move(text));
}

IoError IoError::not_found(std::string text) {
  return IoError(IoErrorKind::NotFound, 0, std::move(text));
}

std::string IoError::to_string() const { return text_; }

}  // namespace korvalen::platform

/*
 * Checks how IoError turns an errno value or a program's own message into a kind, a code and
 * printable text.
 */
#include "korvalen/platform/io_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace korvalen::platform {
namespace {

TEST(IoErrorTest, KindFollowsErrno) {
  struct Case {
    int code;
    IoErrorKind kind;
  };
  // EACCES and EPERM share one kind, while ENOSPC and ENOTDIR fall under Other. The code is kept
  // unchanged, so callers can still tell them apart.
  const Case cases[] = {
      {ENOENT, IoErrorKind::NotFound},        {EACCES, IoErrorKind::PermissionDenied},
      {EPERM, IoErrorKind::PermissionDenied}, {EEXIST, IoErrorKind::AlreadyExists},
      {EINVAL, IoErrorKind::InvalidInput},    {ENOSPC, IoErrorKind::Other},
      {ENOTDIR, IoErrorKind::Other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    const IoError error = IoError::from_errno(c.code);
    EXPECT_EQ(error.kind(), c.kind);
    EXPECT_EQ(error.os_code(), c.code);
  }
}

TEST(IoErrorTest, OsErrorPrintsSystemMessageAndCode) {
  EXPECT_EQ(IoError::from_errno(ENOENT).to_string(), "No such file or directory (os error 2)");
  EXPECT_EQ(IoError::from_errno(EACCES).to_string(), "Permission denied (os error 13)");
  // A number the system has no message for still prints, with the C library's fallback text.
  EXPECT_EQ(IoError::from_errno(9999).to_string(), "Unknown error 9999 (os error 9999)");
}

TEST(IoErrorTest, ProgramErrorPrintsOnlyItsText) {
  const IoError invalid = IoError::invalid_input("expected a regular file");
  EXPECT_EQ(invalid.kind(), IoErrorKind::InvalidInput);
  // Zero means that no system error lies behind it, and the text then carries no "(os error ...)"
  // suffix.
  EXPECT_EQ(invalid.os_code(), 0);
  EXPECT_EQ(invalid.to_string(), "expected a regular file");

  const IoError missing = IoError::not_found("Snapshot not found");
  EXPECT_EQ(missing.kind(), IoErrorKind::NotFound);
  EXPECT_EQ(missing.os_code(), 0);
  EXPECT_EQ(missing.to_string(), "Snapshot not found");
}

}  // namespace
}  // namespace korvalen::platform

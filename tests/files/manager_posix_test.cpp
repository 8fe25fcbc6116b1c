#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "files/manager.h"
#include "support/error_matchers.h"
#include "support/temp_dir.h"

namespace qrp::files {
namespace {

using ::qrp::testing::HasErrorText;
using ::testing::StartsWith;

// A folder opens on POSIX (on Windows it does not open as a file at all) but cannot be read:
// hashing reports the read failure.
TEST(FilesManagerPosixTest, AFolderOpensButCannotBeHashed) {
  const qrp::testing::TempDir dir;
  const Manager m;
  auto se =
      AsError<ServiceError>(m.ValidateMD5Hash(dir.Path(), "900150983cd24fb0d6963f7d28e17f72"));
  ASSERT_TRUE(se);
  EXPECT_EQ(se->ErrorCode(), "FilesError");
  EXPECT_EQ(se->ErrorMessage(), "failed to validate file hash");
  EXPECT_THAT(se->Cause(),
              HasErrorText(StartsWith(
                  "Checksum cannot be Calculated from downloaded component, Err : read ")));
}

} // namespace
} // namespace qrp::files

/*
 * Pins the message layout and the code lookup of Error. The expected reasons are the C library's
 * untranslated texts, so a process that switched to another locale could fail here.
 */
#include "errors/error.h"

#include <gtest/gtest.h>

namespace errors {
namespace {

TEST(Error, SystemErrorNamesOperationPathAndReason) {
  Error e = Error::System("open", "/x/tray.log", EACCES);
  EXPECT_EQ(e.Message(), "open /x/tray.log: Permission denied");
  EXPECT_TRUE(e.Is(std::errc::permission_denied));
  EXPECT_FALSE(e.Is(std::errc::no_such_file_or_directory));
}

TEST(Error, WrapKeepsTheCauseRecognisable) {
  Error cause = Error::System("readlink", "/proc/self/exe", ENOENT);
  Error e = Error::Wrap("locate self exe", cause);
  EXPECT_EQ(e.Message(), "locate self exe: readlink /proc/self/exe: No such file or directory");
  ASSERT_NE(e.Cause(), nullptr);
  EXPECT_EQ(e.Cause()->Message(), cause.Message());
  // The wrapper has no code of its own, so this holds only if the lookup reaches the cause's
  // ENOENT.
  EXPECT_TRUE(e.Is(std::errc::no_such_file_or_directory));
}

TEST(Error, PlainErrorHasNoSystemCode) {
  Error e("update manifest missing version");
  EXPECT_FALSE(e.Code());
  EXPECT_EQ(e.Cause(), nullptr);
}

}  // namespace
}  // namespace errors

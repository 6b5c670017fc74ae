/*
 * Checks the text of the desktop entry made for the agent's executable: first the quoting of a
 * single Exec argument, then the finished entry that carries it, then the paths for which no entry
 * is made.
 */
#include "desktop_entry.h"

#include <gtest/gtest.h>

namespace orvel::signin {
namespace {

TEST(DesktopEntry, QuotesExecArgumentsByTheDesktopEntryRules) {
  const std::pair<std::string, std::string> cases[] = {
      {"/usr/bin/orvel-signin", "/usr/bin/orvel-signin"},
      {"/opt/Orvel App/orvel-signin", "\"/opt/Orvel App/orvel-signin\""},
      {"/a\"b", "\"/a\\\"b\""},
      {"/a$b`c\\d", "\"/a\\$b\\`c\\\\d\""},
      {"/100%/x", "\"/100%%/x\""},
  };
  for (const auto& [argument, quoted] : cases) EXPECT_EQ(execArgument(argument), quoted);
}

TEST(DesktopEntry, HandlesBothCallbackSchemes) {
  const auto entry = desktopEntry("/opt/x y/orvel-signin");
  ASSERT_TRUE(entry);
  EXPECT_NE(entry->find("\nExec=\"/opt/x y/orvel-signin\" %u\n"), std::string::npos);
  EXPECT_NE(entry->find("\nMimeType=x-scheme-handler/com.orvelhq.zerod.signin;"
                        "x-scheme-handler/com.orvelhq.rirav.signin;\n"),
            std::string::npos);
  // Searching backwards from position 0 can only match at the very start, so the group header has
  // to come first.
  EXPECT_EQ(entry->rfind("[Desktop Entry]\n", 0), 0U);
  // The string value escape doubles the backslash the Exec quoting put in.
  EXPECT_NE(desktopEntry("/a\\b")->find("\nExec=\"/a\\\\\\\\b\" %u\n"), std::string::npos);
}

// Refused are an empty path, a relative one, and control characters, DEL (0x7f) included.
TEST(DesktopEntry, RefusesPathsItCannotCarry) {
  for (const char* path : {"", "orvel-signin", "/a\nb", "/a\tb", "/a\x7f"}) {
    EXPECT_FALSE(desktopEntry(path)) << path;
  }
}

}  // namespace
}  // namespace orvel::signin

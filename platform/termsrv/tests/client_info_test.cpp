/*
 * Tests two helpers for an RDP server's logon. SplitCommandLine breaks a program line into
 * arguments by the quoting rules the first test lists. TakeClientInfo copies the client's logon
 * fields out of a FreeRDP settings object into a ClientInfo and clears the password the settings
 * held.
 */
#include "platform/termsrv/client_info.h"

#include <freerdp/settings.h>
#include <gtest/gtest.h>

#include <cstring>

namespace kavu::platform {
namespace {

// Each case pins one quoting rule: quotes group words and vanish even mid-word, and a backslash
// before a quote makes the quote literal. A doubled backslash before a quote leaves one backslash,
// other backslashes stay as they are, and a bare pair of quotes yields one empty argument.
TEST(ClientInfoTest, SplitsCommandLinesAsWindowsProgramsDo) {
  struct Case {
    const char* line;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"", {}},
      {"   ", {}},
      {"/usr/bin/xclock", {"/usr/bin/xclock"}},
      {"  xterm  -T  title ", {"xterm", "-T", "title"}},
      {R"("C:\Program Files\App\app.exe" /n "two words")",
       {R"(C:\Program Files\App\app.exe)", "/n", "two words"}},
      {R"(a"b c"d)", {"ab cd"}},
      {R"(say \"hi\")", {"say", "\"hi\""}},
      {R"(C:\dir\ "x\\")", {R"(C:\dir\)", R"(x\)"}},
      {R"("")", {""}},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitCommandLine(c.line), c.want) << c.line;
}

TEST(ClientInfoTest, TakesClientInfoAndWipesTheSettingsPassword) {
  rdpSettings* settings = freerdp_settings_new(FREERDP_SETTINGS_SERVER_MODE);
  ASSERT_NE(settings, nullptr);
  ASSERT_TRUE(freerdp_settings_set_string(settings, FreeRDP_Username, "alice"));
  ASSERT_TRUE(freerdp_settings_set_string(settings, FreeRDP_Domain, "FARM"));
  ASSERT_TRUE(freerdp_settings_set_string(settings, FreeRDP_Password, "s3cret"));
  ASSERT_TRUE(freerdp_settings_set_string(settings, FreeRDP_AlternateShell, "/usr/bin/xclock -x"));
  ASSERT_TRUE(freerdp_settings_set_string(settings, FreeRDP_ShellWorkingDirectory, "/tmp"));
  ASSERT_TRUE(freerdp_settings_set_string(settings, FreeRDP_ClientHostname, "WS1"));
  ASSERT_TRUE(freerdp_settings_set_string(settings, FreeRDP_ClientAddress, "10.9.9.9"));
  settings->DesktopWidth = 1280;
  settings->DesktopHeight = 720;

  ClientInfo info;
  TakeClientInfo(settings, "127.0.0.7", &info);
  EXPECT_EQ(info.user, "alice");
  EXPECT_EQ(info.domain, "FARM");
  EXPECT_EQ(info.password, "s3cret");
  EXPECT_EQ(info.initial_program, "/usr/bin/xclock -x");
  EXPECT_EQ(info.working_directory, "/tmp");
  EXPECT_EQ(info.client_name, "WS1");
  // The socket's address wins over what the client says of itself.
  EXPECT_EQ(info.client_address, "127.0.0.7");
  EXPECT_EQ(info.desktop_width, 1280u);
  EXPECT_EQ(info.desktop_height, 720u);
  // From here the password lives only in info, since the settings copy has been cleared.
  EXPECT_EQ(settings->Password, nullptr);

  // WipePassword empties the copy held in info as well.
  info.WipePassword();
  EXPECT_TRUE(info.password.empty());
  freerdp_settings_free(settings);
}

}  // namespace
}  // namespace kavu::platform

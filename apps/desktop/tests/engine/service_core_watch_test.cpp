// The texts of a service-hosted core's end; the end itself is watched against the real mihomo
// behind korvalen-service (tun_tests/real_mihomo_tun_test.cpp).

#include "engine/service_core_watch.h"

#include <gtest/gtest.h>

#include "korvalen/store/message_language.h"

namespace korvalen::desktop {
namespace {

TEST(ServiceGoneText, NamesTheServiceAndHowToStartItInBothLanguages) {
  const struct {
    const char* language;
    const char* text;
  } cases[] = {
      {"en",
       "korvalen-service stopped, and the TUN core with it: start it with `systemctl start "
       "korvalen-service` (`systemctl status korvalen-service` tells why it stopped)"},
      {"zh-CN",
       "korvalen-service 已停止，TUN 内核随之结束：请用 `systemctl start korvalen-service` "
       "启动它（`systemctl status korvalen-service` 可查看停止原因）"},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.language);
    store::set_message_language(entry.language);
    EXPECT_EQ(service_gone_text(), entry.text);
  }
  store::set_message_language("");
}

}  // namespace
}  // namespace korvalen::desktop

// The client's rendered configurations, as it writes them for a core run (the render golden
// files with the runtime settings over them), start the test engine and reach Running: the
// controller answers /version with the secret. The golden files are read from the source tree
// at test time.

#include <string>

#include <gtest/gtest.h>

#include "engine_fixtures.h"
#include "korvalen/render/runtime_settings.h"

namespace korvalen::test_engine::testing {
namespace {

using Json = nlohmann::json;

struct RenderedCase {
  const char* name;
  store::EngineKind engine;
  bool allow_lan;
  bool tun;
};

class RenderedConfigs : public ::testing::TestWithParam<RenderedCase> {};

TEST_P(RenderedConfigs, StartAndReachRunning) {
  const RenderedCase& c = GetParam();
  const bool mihomo = c.engine == store::EngineKind::Mihomo;
  // An unprivileged test engine cannot make the TUN device; sing-box would die without it.
  RunningEngine engine(mihomo ? "mihomo" : "sing-box",
                       c.tun && !mihomo ? Json{{"tun_starts", true}} : Json::object());
  render::RuntimeSettings settings;
  settings.secret = kSecret;
  settings.mixed_port = engine.mixed;
  settings.controller_port = engine.controller;
  settings.engine = c.engine;
  settings.allow_lan = c.allow_lan;
  settings.tun = c.tun;
  const std::string golden = read_text(std::filesystem::path(KORVALEN_RENDER_GOLDEN_DIR) /
                                       (mihomo ? "mihomo.yaml" : "singbox.json"));
  ASSERT_FALSE(golden.empty());
  const auto rendered = render::apply_runtime_settings(golden, settings);
  ASSERT_TRUE(rendered.has_value()) << rendered.error();
  // The client names the file config.yaml for both engines.
  engine.dir.write("config.yaml", *rendered);
  if (mihomo) {
    engine.start(
        {"-d", engine.dir.path().string(), "-f", (engine.dir.path() / "config.yaml").string()});
  } else {
    engine.start({"run", "-D", engine.dir.path().string(), "-c", "config.yaml", "--disable-color"});
  }
  ASSERT_TRUE(engine.ready) << *rendered << "\n" << engine.output();
  EXPECT_EQ(engine.get("/proxies").status, 200u);
  if (mihomo) {
    EXPECT_EQ(engine.get("/configs").json()["mixed-port"], engine.mixed);
  }
  EXPECT_NO_THROW(engine.client.connect(engine.mixed));
}

INSTANTIATE_TEST_SUITE_P(
    Golden, RenderedConfigs,
    ::testing::Values(RenderedCase{"Mihomo", store::EngineKind::Mihomo, false, false},
                      RenderedCase{"MihomoLan", store::EngineKind::Mihomo, true, false},
                      RenderedCase{"MihomoTun", store::EngineKind::Mihomo, false, true},
                      RenderedCase{"SingBox", store::EngineKind::SingBox, false, false},
                      RenderedCase{"SingBoxLan", store::EngineKind::SingBox, true, false},
                      RenderedCase{"SingBoxTun", store::EngineKind::SingBox, false, true}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace korvalen::test_engine::testing

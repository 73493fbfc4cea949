#pragma once

// A store whose one profile "p1", active, holds `content` (Clash YAML or sing-box JSON) for
// `engine`, without flag enrichment: the smallest input of the render pipeline.

#include <string>
#include <utility>

#include "korvalen/store/store_schema.h"

namespace korvalen::render::test {

inline store::StoreSchema one_profile_store(std::string content, store::EngineKind engine) {
  store::StoreSchema store;
  store.engine.engine = engine;
  store.engine.flag_emoji = false;
  store::Profile profile;
  profile.id = "p1";
  profile.name = "Profile";
  profile.content = std::move(content);
  store.profiles.push_back(std::move(profile));
  store.active_profile = "p1";
  return store;
}

}  // namespace korvalen::render::test

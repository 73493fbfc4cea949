/*
 * Tests that a lock or a permit held by a scope is dealt with properly when an exception leaves
 * that scope, that application state takes its starting values from the parts handed to it, and
 * that the app object keeps one shared object per type.
 */
#include "app/app_state.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "app/guarded.h"
#include "app/semaphore.h"

namespace korvalen::desktop {
namespace {

TEST(Guarded, AHolderLeavingByAnExceptionPoisonsTheLockButTheDataStaysUsable) {
  Guarded<int> value(1);
  {
    auto held = value.lock();
    *held = 2;
  }
  EXPECT_FALSE(value.is_poisoned());
  try {
    auto held = value.lock();
    *held = 3;
    throw std::runtime_error("half-way");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(value.is_poisoned());
  // A poisoned value can still be locked, and the 3 written before the throw stays: nothing rolls
  // back to 2.
  EXPECT_EQ(*value.lock(), 3);
}

TEST(Semaphore, APermitGoesBackOnEveryWayOut) {
  Semaphore permits(1);
  {
    auto permit = permits.acquire();
    EXPECT_FALSE(permits.try_acquire());
  }
  try {
    // Would block forever if the first scope had kept the only permit.
    auto permit = permits.acquire();
    throw std::runtime_error("probe failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(permits.available(), 1u);
}

TEST(AppState, StartsFromTheStoredUpdateSettingsAndIdle) {
  App app;
  AppStateParts parts;
  parts.store.handle.store = store::default_store();
  // Opposite values, so that mixing up the two settings would show.
  parts.store.handle.store.update.auto_check = false;
  parts.store.handle.store.update.auto_download = true;
  AppState state(app, std::move(parts));

  EXPECT_FALSE(state.update_auto_check);
  EXPECT_TRUE(state.update_auto_download);
  EXPECT_EQ(state.mode_cache->mode(), "rule");
  EXPECT_EQ(state.delay_probe_permits.available(), 10u);
  EXPECT_EQ(state.core_download_permit.available(), 1u);
  EXPECT_EQ(state.config_revision, 0u);
  EXPECT_FALSE(*state.delay_batch.lock());

  // A change succeeds only from the state named first, so of two Idle to Preparing calls just the
  // first wins.
  EXPECT_FALSE(state.change_exit_state(ExitState::Preparing, ExitState::Done));
  EXPECT_TRUE(state.change_exit_state(ExitState::Idle, ExitState::Preparing));
  EXPECT_FALSE(state.change_exit_state(ExitState::Idle, ExitState::Preparing));
  EXPECT_EQ(state.exit_state, ExitState::Preparing);
}

TEST(App, ManagedStateIsRegisteredOnceAndFoundByType) {
  App app;
  EXPECT_EQ(app.state<int>(), nullptr);
  EXPECT_TRUE(app.manage(std::make_shared<int>(1)));
  EXPECT_FALSE(app.manage(std::make_shared<int>(2)));
  EXPECT_EQ(*app.state<int>(), 1);
}

}  // namespace
}  // namespace korvalen::desktop

/*
 * Assembles the shared application state from the parts the setup sequence built, taking ownership
 * of them, and seeds the two update flags from the loaded store. It also words the refusal given
 * to work during exit.
 */
#include "app/app_state.h"

#include <utility>

#include "korvalen/text/bilingual.h"

namespace korvalen::desktop {

std::string exit_refusal_text() {
  return text::pick({"Application is preparing to exit; retry after canceling exit",
                     "应用正在准备退出，请在退出取消后重试"});
}

AppState::AppState(App& app_handle, AppStateParts parts)
    : app(app_handle),
      data_dir(std::move(parts.data_dir)),
      store(std::move(parts.store)),
      engine_manager(std::move(parts.engine_manager)),
      lock_file(std::move(parts.lock_file)),
      mode_cache(parts.mode_pick ? std::move(parts.mode_pick)
                                 : std::make_shared<RoutingModePick>()),
      sysproxy(std::move(parts.sysproxy)),
      streams(std::move(parts.streams)),
      activity(std::move(parts.activity)),
      stats(std::move(parts.stats)),
      traffic_samples(std::move(parts.traffic_samples)),
      update_auto_check(false),
      update_auto_download(false) {
  // The flags start false and get their values here, read through `store` because `parts.store`
  // was already moved from.
  const auto loaded = store.lock();
  update_auto_check.store(loaded->handle.store.update.auto_check);
  update_auto_download.store(loaded->handle.store.update.auto_download);
}

}  // namespace korvalen::desktop

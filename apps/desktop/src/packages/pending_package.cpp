/*
 * Fills and empties the slot, which holds one package at most; a put drops the slot's hold on the
 * earlier one.
 */
#include "packages/pending_package.h"

#include <utility>

namespace korvalen::desktop {

void put_pending_package(PackageSlot& slot, PendingConfigPackage package) {
  slot.pending = std::make_shared<PendingConfigPackage>(std::move(package));
}

std::shared_ptr<PendingConfigPackage> take_pending_package(PackageSlot& slot,
                                                           std::string_view id) {
  if (!slot.pending || slot.pending->id != id) return nullptr;
  // Emptying the slot here makes a second take with the same id return null.
  return std::exchange(slot.pending, nullptr);
}

}  // namespace korvalen::desktop

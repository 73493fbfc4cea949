/*
 * Keeps one mark per key in memory for the life of the process; each access holds the same mutex.
 */
#include "commands/profiles/auto_update_marks.h"

#include <map>
#include <mutex>
#include <string>

namespace korvalen::desktop {
namespace {

std::mutex marks_mutex;
std::map<std::string, AutoUpdateMark, std::less<>> marks;  // guarded by marks_mutex

}  // namespace

std::optional<AutoUpdateMark> auto_update_mark(std::string_view key) {
  std::lock_guard lock(marks_mutex);
  // std::less<> allows the search by string_view without building a string. The mark is returned
  // by value, so it stays valid after unlocking.
  const auto found = marks.find(key);
  if (found == marks.end()) return std::nullopt;
  return found->second;
}

void set_auto_update_mark(std::string_view key, AutoUpdateMark mark) {
  std::lock_guard lock(marks_mutex);
  marks.insert_or_assign(std::string(key), mark);
}

void clear_auto_update_mark(std::string_view key) {
  std::lock_guard lock(marks_mutex);
  if (const auto found = marks.find(key); found != marks.end()) marks.erase(found);
}

}  // namespace korvalen::desktop

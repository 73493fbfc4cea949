#pragma once

// Message and file dialogs. The shell shows them on the main thread without waiting there: the
// answer arrives through a callback on the main thread. Threads other than the main thread ask
// through ask_message / choose_file, which post the dialog and hand back a future; a dialog that
// cannot be posted (the event loop has ended) answers Cancel or no file at once.

#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

namespace korvalen::desktop {

class ShellChannel;

enum class MessageIcon { Info, Warning, Error, Question };
enum class MessageButtons { Ok, OkCancel, YesNo };
enum class MessageAnswer { Ok, Cancel, Yes, No };

struct MessageDialog {
  std::string title;
  std::string text;
  MessageIcon icon = MessageIcon::Info;
  MessageButtons buttons = MessageButtons::Ok;
  // The button that Enter picks: the refusing one (Cancel, No) instead of the accepting one.
  bool refusal_is_default = false;
};

enum class FileDialogMode { Open, Save };

struct FileFilter {
  std::string name;                   // e.g. "JSON"
  std::vector<std::string> patterns;  // e.g. "*.json"
};

struct FileDialog {
  std::string title;
  FileDialogMode mode = FileDialogMode::Open;
  std::string suggested_name;  // Save only
  std::vector<FileFilter> filters;
};

using MessageCallback = std::function<void(MessageAnswer)>;
using FileCallback = std::function<void(std::optional<std::filesystem::path>)>;

// From any thread; the dialog has no owner window and is brought to the front.
std::future<MessageAnswer> ask_message(ShellChannel& channel, MessageDialog dialog);
std::future<std::optional<std::filesystem::path>> choose_file(ShellChannel& channel,
                                                              FileDialog dialog);

}  // namespace korvalen::desktop

// The import commands (a subscription URL or shared links, pasted configuration text, a local
// file) and the import preview, which answers whether a text would be accepted without saving.

#include <filesystem>

#include "app/app_state.h"
#include "app/uuid.h"
#include "commands/engine/core_release.h"
#include "commands/profiles/profile_command_support.h"
#include "commands/profiles/profile_commands.h"
#include "engine/core_status_callback.h"
#include "korvalen/import/subscription_content.h"
#include "korvalen/platform/fd_io.h"
#include "korvalen/platform/files.h"
#include "korvalen/store/profile_records.h"
#include "korvalen/text/base64.h"
#include "korvalen/text/bilingual.h"
#include "korvalen/text/utf8.h"
#include "korvalen/yaml/yaml.h"

namespace korvalen::desktop {
namespace {

// One byte beyond the content cap: enough for the content check to tell an oversized file from
// one at the cap, without reading a huge file whole.
constexpr std::size_t kFileReadLimit = import::kMaxContentBytes + 1;

std::string file_read_failure(const std::string& file, std::string_view reason) {
  return text::format({"Failed to read file {}: {}", "读取文件失败 {}: {}"}, {file, reason});
}

// A file's bytes as its text: the one check for a file read from its path and for one whose
// bytes the page read (chosen or dropped), so that both refuse the same files alike.
Result<std::string, std::string> file_text(const std::string& file, std::string bytes) {
  if (!text::is_valid_utf8(bytes)) {
    return unexpected(file_read_failure(file, "file is not valid UTF-8"));
  }
  return bytes;
}

// The regular file at `path` (a link the user picked is followed), read through a descriptor that
// refuses FIFOs and devices.
Result<std::string, std::string> read_profile_file(const std::string& path) {
  auto file = platform::open_chosen_file(path);
  if (!file) return unexpected(file_read_failure(path, file.error().to_string()));
  auto bytes = platform::read_at(file->get(), 0, kFileReadLimit);
  if (!bytes) return unexpected(file_read_failure(path, bytes.error().to_string()));
  return file_text(path, std::move(bytes).value());
}

// The file stem as text, invalid byte sequences replaced; the default when there is none.
std::string profile_name_from_path(const std::string& path) {
  const std::filesystem::path file_name = std::filesystem::path(path).filename();
  const std::string whole = file_name.string();
  std::string stem;
  if (whole != "." && whole != "..") {
    const std::size_t dot = whole.rfind('.');
    stem = dot == std::string::npos || dot == 0 ? whole : whole.substr(0, dot);
  }
  if (stem.empty()) return text::pick({"Local profile", "本地配置"});
  return text::to_utf8_lossy(stem);
}

CommandResult imported(App& app, Result<store::Profile, std::string> added) {
  if (!added) return unexpected(CommandFailure::text(std::move(added).error()));
  refresh_tray_hook(app);
  return profile_json(*added);
}

CommandResult import_profile_url(CommandContext& context, CommandArgs& args) {
  const auto url = KV_TRY(args.required<std::string>("url"));
  const auto name = KV_TRY(args.optional<std::string>("name"));
  const auto state = KV_TRY(profile_app_state(context));
  return imported(context.app, add_profile_from_source(*state, url, name));
}

CommandResult import_profile_content(CommandContext& context, CommandArgs& args) {
  const auto name = KV_TRY(args.required<std::string>("name"));
  const auto content = KV_TRY(args.required<std::string>("content"));
  const auto state = KV_TRY(profile_app_state(context));
  return imported(context.app, create_profile_record(*state, name, content));
}

// A file's text saved under `name`; a refusal names the file as it was given.
CommandResult import_file_text(CommandContext& context, const std::string& file,
                               const std::string& name, Result<std::string, std::string> content) {
  const auto state = KV_TRY(profile_app_state(context));
  if (!content) return unexpected(CommandFailure::text(std::move(content).error()));
  auto added = create_profile_record(*state, name, *content);
  if (!added) return unexpected(CommandFailure::text(file + ": " + added.error()));
  return imported(context.app, std::move(added));
}

// A file the page read itself (chosen in its picker or dropped on it) arrives as its bytes in
// Base64, as they were in the file, beside its name, so that it meets the same check as a file
// read by its path. Only as many bytes count as a read by path takes.
CommandResult import_file_bytes(CommandContext& context, CommandArgs& args,
                                const std::string& encoded) {
  const auto name = KV_TRY(args.required<std::string>("name"));
  const auto file = KV_TRY(args.required<std::string>("file"));
  // Only the text that encodes those bytes is decoded: four characters for every three bytes,
  // so a page that sends a huge file costs no more than the limit.
  constexpr std::size_t kEncodedLimit = (kFileReadLimit + 2) / 3 * 4;
  const std::string_view counted = std::string_view(encoded).substr(0, kEncodedLimit);
  auto bytes = text::decode_base64(counted, text::Base64Variant::Standard);
  if (!bytes) {
    return unexpected(CommandFailure::text(file_read_failure(file, bytes.error().message)));
  }
  if (bytes->size() > kFileReadLimit) bytes->resize(kFileReadLimit);
  return import_file_text(context, file, name, file_text(file, std::move(bytes).value()));
}

// A file named by its path, or (`bytes`, `file`, `name`) one the page read itself.
CommandResult import_profile_file(CommandContext& context, CommandArgs& args) {
  const auto encoded = KV_TRY(args.optional<std::string>("bytes"));
  if (encoded) return import_file_bytes(context, args, *encoded);
  const auto path = KV_TRY(args.path("path"));
  return import_file_text(context, path, profile_name_from_path(path), read_profile_file(path));
}

// The protocol name the preview shows for one node entry.
std::string protocol_of(const yaml::Node& entry) {
  const yaml::Node& node = entry.untagged();
  if (!node.is_mapping()) return "other";
  const yaml::Node* type = node.find("type");
  if (!type || !type->untagged().is_string()) return "other";
  const std::string& name = type->untagged().as_string();
  if (name == "ss" || name == "vmess" || name == "trojan" || name == "tuic") return name;
  if (name == "hysteria2") return "hy2";
  if (name == "vless") return node.find("reality-opts") ? "reality" : "vless";
  return "other";
}

struct NodeCount {
  std::size_t count = 0;
  std::vector<std::string> protocols;
};

NodeCount count_nodes(std::string_view converted) {
  NodeCount found;
  const auto read = yaml::read_yaml(converted, yaml::kConfigReadLimits);
  if (!read || !read->untagged().is_mapping()) return found;
  const yaml::Node& root = read->untagged();
  const yaml::Node* list = root.find("proxies");
  if (!list) list = root.find("outbounds");
  if (!list || !list->untagged().is_sequence()) return found;
  for (const yaml::Node& entry : list->untagged().items()) {
    ++found.count;
    std::string protocol = protocol_of(entry);
    if (std::find(found.protocols.begin(), found.protocols.end(), protocol) ==
        found.protocols.end()) {
      found.protocols.push_back(std::move(protocol));
    }
  }
  return found;
}

CommandValue inspection(const store::StoreSchema& store, std::string_view content) {
  CommandValue result;
  result["engine"] = store.engine.engine == store::EngineKind::SingBox ? "singbox" : "mihomo";
  result["tested_version"] = "mihomo v" + std::string(pinned_core_version(store::EngineKind::Mihomo)) + " / sing-box v" +
                             std::string(pinned_core_version(store::EngineKind::SingBox));
  result["status"] = "";
  result["node_count"] = 0;
  result["protocols"] = CommandValue::array();
  result["capabilities"] = CommandValue::array(
      {{{"protocol", "hy2"}, {"mihomo", "subset"}, {"singbox", "limited"}},
       {{"protocol", "tuic"}, {"mihomo", "subset"}, {"singbox", "subset"}},
       {{"protocol", "reality"}, {"mihomo", "subset"}, {"singbox", "unsupported"}}});
  const auto ended = [&result](const char* status) {
    result["status"] = status;
    return result;
  };
  const std::string_view trimmed = text::trim_white_space(content);
  if (trimmed.size() > import::kMaxContentBytes) return ended("invalid");
  if (trimmed.empty()) return ended("empty");
  if (trimmed.find('\n') == std::string_view::npos &&
      (trimmed.starts_with("https://") || trimmed.starts_with("http://"))) {
    return ended("remote");
  }
  auto converted = import::parse_subscription_content(trimmed);
  if (!converted) return ended("invalid");
  const NodeCount nodes = count_nodes(*converted);
  result["node_count"] = nodes.count;
  result["protocols"] = nodes.protocols;
  store::Profile preview;
  preview.id = uuid_v4_simple();
  preview.name = "Compatibility preview";
  preview.content = std::move(converted).value();
  result["status"] = check_profile_compatibility(store, preview) ? "compatible" : "unsupported";
  return result;
}

CommandResult inspect_profile_import(CommandContext& context, CommandArgs& args) {
  const auto content = KV_TRY(args.required<std::string>("content"));
  const auto state = KV_TRY(profile_app_state(context));
  const store::StoreSchema copy = state->store.lock()->handle.store;
  return inspection(copy, content);
}

}  // namespace

void register_profile_import_commands(CommandDispatcher& dispatcher) {
  dispatcher.register_command("import_profile_url", import_profile_url);
  dispatcher.register_command("import_profile_content", import_profile_content);
  dispatcher.register_command("import_profile_file", import_profile_file);
  dispatcher.register_command("inspect_profile_import", inspect_profile_import);
}

}  // namespace korvalen::desktop

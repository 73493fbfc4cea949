#include "proxy/gnome_proxy_settings.h"

#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>

#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace korvalen::platform {
namespace {

constexpr const char* kSchema = "org.gnome.system.proxy";
constexpr std::array<const char*, 4> kSchemes = {"http", "https", "ftp", "socks"};

// The keys this service reads and writes. The http child's authentication keys (a user name and
// a password) are never read, so they never reach a journal.
struct GnomeValues {
  std::string mode = "none";
  std::string autoconfig_url;
  std::vector<std::string> ignore_hosts;
  std::array<ProxyHostPort, 4> endpoints;  // in kSchemes order
  bool operator==(const GnomeValues&) const = default;
};

struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
using SettingsPtr = std::unique_ptr<GSettings, ObjectUnref>;
using BackendPtr = std::unique_ptr<GSettingsBackend, ObjectUnref>;

ProxyError error(std::string english, std::string chinese) {
  return {std::move(english), std::move(chinese)};
}

std::string backend_name(GSettingsBackend* backend) { return G_OBJECT_TYPE_NAME(backend); }

bool keeps_nothing(GSettingsBackend* backend) {
  const std::string name = backend_name(backend);
  return name == "GMemorySettingsBackend" || name == "GNullSettingsBackend";
}

GSettingsSchema* lookup_schema(const std::string& id) {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (source == nullptr) return nullptr;
  return g_settings_schema_source_lookup(source, id.c_str(), TRUE);
}

SettingsPtr open_settings(const std::string& id, GSettingsBackend* backend) {
  GSettingsSchema* schema = lookup_schema(id);
  if (schema == nullptr) return nullptr;
  GSettings* settings = g_settings_new_full(schema, backend, nullptr);
  g_settings_schema_unref(schema);
  return SettingsPtr(settings);
}

std::string get_string(GSettings* settings, const char* key) {
  gchar* value = g_settings_get_string(settings, key);
  std::string text = value != nullptr ? value : "";
  g_free(value);
  return text;
}

// Reads through `backend`.
Result<GnomeValues, ProxyError> read_values(GSettingsBackend* backend) {
  const SettingsPtr root = open_settings(kSchema, backend);
  if (!root) {
    return unexpected(error("GNOME proxy settings schema org.gnome.system.proxy is not installed",
                            "未安装 GNOME 代理设置架构 org.gnome.system.proxy"));
  }
  GnomeValues values;
  values.mode = get_string(root.get(), "mode");
  values.autoconfig_url = get_string(root.get(), "autoconfig-url");
  gchar** hosts = g_settings_get_strv(root.get(), "ignore-hosts");
  for (gchar** host = hosts; host != nullptr && *host != nullptr; ++host) {
    values.ignore_hosts.emplace_back(*host);
  }
  g_strfreev(hosts);
  for (std::size_t i = 0; i < kSchemes.size(); ++i) {
    const SettingsPtr child = open_settings(std::string(kSchema) + "." + kSchemes[i], backend);
    if (!child) {
      return unexpected(
          error(std::string("GNOME proxy settings schema ") + kSchema + "." + kSchemes[i] +
                    " is not installed",
                std::string("未安装 GNOME 代理设置架构 ") + kSchema + "." + kSchemes[i]));
    }
    values.endpoints[i].host = get_string(child.get(), "host");
    const gint port = g_settings_get_int(child.get(), "port");
    values.endpoints[i].port = static_cast<std::uint16_t>(port < 0 || port > 65535 ? 0 : port);
  }
  return values;
}

ProxyConfig to_config(const GnomeValues& values) {
  ProxyConfig config;
  if (values.mode == "manual") {
    config.flags = kProxyFlagDirect | kProxyFlagProxy;
  } else if (values.mode == "auto") {
    config.flags = kProxyFlagDirect |
                   (values.autoconfig_url.empty() ? kProxyFlagAutoDetect : kProxyFlagAutoUrl);
  } else {
    config.flags = kProxyFlagDirect;
  }
  for (std::size_t i = 0; i < kSchemes.size(); ++i) {
    const ProxyHostPort& endpoint = values.endpoints[i];
    if (endpoint.host.empty() && endpoint.port == 0) continue;
    if (!config.server.empty()) config.server += ';';
    config.server += std::string(kSchemes[i]) + "=" + server_endpoint_text(endpoint);
  }
  config.bypass = bypass_text(values.ignore_hosts);
  config.pac_url = values.autoconfig_url;
  return config;
}

GnomeValues from_config(const ProxyConfig& config) {
  GnomeValues values;
  if (config.flags & (kProxyFlagAutoUrl | kProxyFlagAutoDetect)) {
    values.mode = "auto";
  } else if (config.flags & kProxyFlagProxy) {
    values.mode = "manual";
  }
  values.autoconfig_url = config.pac_url;
  values.ignore_hosts = bypass_hosts(config.bypass);
  for (std::size_t i = 0; i < kSchemes.size(); ++i) {
    values.endpoints[i] = server_endpoint(config.server, kSchemes[i]).value_or(ProxyHostPort{});
  }
  return values;
}

std::string schema_path(const std::string& id) {
  GSettingsSchema* schema = lookup_schema(id);
  if (schema == nullptr) return {};
  std::string path = g_settings_schema_get_path(schema) ? g_settings_schema_get_path(schema) : "";
  g_settings_schema_unref(schema);
  return path;
}

int compare_paths(gconstpointer a, gconstpointer b, gpointer) {
  return std::strcmp(static_cast<const char*>(a), static_cast<const char*>(b));
}

void unref_variant(gpointer value) { g_variant_unref(static_cast<GVariant*>(value)); }

void put(GTree* tree, const std::string& path, GVariant* value) {
  g_tree_insert(tree, g_strdup(path.c_str()), g_variant_ref_sink(value));
}

GTree* change_set(const GnomeValues& values) {
  GTree* tree = g_tree_new_full(&compare_paths, nullptr, &g_free, &unref_variant);
  const std::string root = schema_path(kSchema);
  put(tree, root + "mode", g_variant_new_string(values.mode.c_str()));
  put(tree, root + "autoconfig-url", g_variant_new_string(values.autoconfig_url.c_str()));
  std::vector<const gchar*> hosts;
  for (const std::string& host : values.ignore_hosts) hosts.push_back(host.c_str());
  put(tree, root + "ignore-hosts",
      g_variant_new_strv(hosts.data(), static_cast<gssize>(hosts.size())));
  for (std::size_t i = 0; i < kSchemes.size(); ++i) {
    const std::string child = schema_path(std::string(kSchema) + "." + kSchemes[i]);
    put(tree, child + "host", g_variant_new_string(values.endpoints[i].host.c_str()));
    put(tree, child + "port", g_variant_new_int32(values.endpoints[i].port));
  }
  return tree;
}

// GLib's keyfile backend keeps the file's contents in memory without a lock and reloads them
// when the file changes, from the main context that was the thread's default when the backend
// was made; the settings objects queue their change signals the same way. So every use of the
// settings here holds one lock, with a private main context as the thread's default: what the
// backends and settings objects made here queue runs only here, under the lock, when the next
// use drains it.
class SettingsAccess {
 public:
  SettingsAccess() : hold_(lock()) {
    g_main_context_push_thread_default(context());
    while (g_main_context_iteration(context(), FALSE)) {
    }
  }
  ~SettingsAccess() { g_main_context_pop_thread_default(context()); }
  SettingsAccess(const SettingsAccess&) = delete;
  SettingsAccess& operator=(const SettingsAccess&) = delete;

 private:
  static std::mutex& lock() {
    static std::mutex mutex;
    return mutex;
  }
  static GMainContext* context() {
    static GMainContext* const ours = g_main_context_new();
    return ours;
  }

  std::lock_guard<std::mutex> hold_;
};

bool is_keyfile(GSettingsBackend* backend) {
  return backend_name(backend) == "GKeyfileSettingsBackend";
}

// A backend that reads what `written` stored, without its memory of what it was asked to keep: a
// new keyfile backend over the same file (made as the default one is, so with its system defaults
// and locks); for dconf (whose engine drops a change the service refused once it has answered,
// and which is safe to share between threads) and any other backend, the default one itself.
BackendPtr fresh_backend(GSettingsBackend* written) {
  if (is_keyfile(written)) {
    return BackendPtr(G_SETTINGS_BACKEND(g_object_new(G_OBJECT_TYPE(written), nullptr)));
  }
  return BackendPtr(G_SETTINGS_BACKEND(g_object_ref(written)));
}

// The backend to use now. The default keyfile backend may have been made elsewhere, for another
// main context, so it is never read or written here: a fresh one reads the file as it stands.
BackendPtr current_backend() {
  const BackendPtr fallback(g_settings_backend_get_default());
  return fresh_backend(fallback.get());
}

bool writable(GSettingsBackend* backend) {
  const SettingsPtr root = open_settings(kSchema, backend);
  if (!root) return false;
  for (const char* key : {"mode", "autoconfig-url", "ignore-hosts"}) {
    if (!g_settings_is_writable(root.get(), key)) return false;
  }
  for (const char* scheme : kSchemes) {
    const SettingsPtr child = open_settings(std::string(kSchema) + "." + scheme, backend);
    if (!child || !g_settings_is_writable(child.get(), "host") ||
        !g_settings_is_writable(child.get(), "port")) {
      return false;
    }
  }
  return true;
}

std::optional<ProxyError> unusable() {
  GSettingsSchema* schema = lookup_schema(kSchema);
  if (schema == nullptr) {
    return error(
        "GNOME proxy settings are not installed (schema org.gnome.system.proxy, package "
        "gsettings-desktop-schemas)",
        "未安装 GNOME 代理设置（架构 org.gnome.system.proxy，软件包 gsettings-desktop-schemas）");
  }
  g_settings_schema_unref(schema);
  const BackendPtr backend(g_settings_backend_get_default());
  if (keeps_nothing(backend.get())) {
    const std::string name = backend_name(backend.get());
    return error(
        "GNOME proxy settings have no lasting settings backend (" + name +
            "); install dconf-gsettings-backend",
        "GNOME 代理设置没有可持久保存的设置后端（" + name + "），请安装 dconf-gsettings-backend");
  }
  return std::nullopt;
}

}  // namespace

std::optional<ProxyError> gnome_proxy_settings_unusable() {
  const SettingsAccess access;
  return unusable();
}

Result<ProxyConfig, ProxyError> read_gnome_proxy_settings() {
  const SettingsAccess access;
  if (auto why = unusable()) return unexpected(std::move(*why));
  const BackendPtr backend = current_backend();
  const GnomeValues values = KV_TRY(read_values(backend.get()));
  return to_config(values);
}

Result<void, ProxyError> write_gnome_proxy_settings(const ProxyConfig& config) {
  const SettingsAccess access;
  if (auto why = unusable()) return unexpected(std::move(*why));
  const GnomeValues wanted = from_config(config);
  const BackendPtr backend = current_backend();
  if (!writable(backend.get())) {
    return unexpected(error("GNOME proxy settings are locked by the system administrator",
                            "GNOME 代理设置已被系统管理员锁定"));
  }
  GTree* tree = change_set(wanted);
  // The backend's own change-set write: dconf sends it as one change, the keyfile backend writes
  // its file once.
  const gboolean accepted =
      G_SETTINGS_BACKEND_GET_CLASS(backend.get())->write_tree(backend.get(), tree, nullptr);
  g_tree_unref(tree);
  g_settings_sync();
  const std::string name = backend_name(backend.get());
  if (!accepted) {
    return unexpected(error("GNOME proxy settings refused the change (" + name + ")",
                            "GNOME 代理设置拒绝了修改（" + name + "）"));
  }
  const BackendPtr fresh = fresh_backend(backend.get());
  auto stored = read_values(fresh.get());
  if (!stored) return unexpected(std::move(stored).error());
  if (*stored != wanted) {
    return unexpected(
        error("GNOME proxy settings did not keep the change (" + name +
                  "); is the session bus with dconf running?",
              "GNOME 代理设置未保存修改（" + name + "），请确认会话总线与 dconf 正在运行"));
  }
  return {};
}

}  // namespace korvalen::platform

/*
 * Maps the proxy group of KDE's kioslaverc to a ProxyConfig and back. Reading goes from the file's
 * text through read_native, which collects the raw values, to to_config, which translates them and
 * also carries them along in `native`. Writing runs the other way: wanted_values picks the raw
 * values, set_kconfig_values edits them into the current text, and the file is replaced only if
 * that text changed. The file is then read again and compared with what was wanted, and only after
 * a match are KDE programs told to reload. The raw values in `native` let a configuration that was
 * read here be written back in its first spelling.
 */
#include "proxy/kde_proxy_settings.h"

#include <gio/gio.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "korvalen/platform/files.h"
#include "korvalen/text/utf8.h"
#include "proxy/kconfig_ini.h"
#include "proxy/proxy_text.h"

namespace korvalen::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kGroup = "Proxy Settings";
constexpr const char* kProxyType = "ProxyType";
constexpr const char* kNoProxyFor = "NoProxyFor";
constexpr const char* kScript = "Proxy Config Script";
// Inverts NoProxyFor (proxy only those hosts): a takeover turns it off.
constexpr const char* kReversed = "ReversedException";

struct SchemeKey {
  const char* scheme;
  const char* key;
  const char* url_scheme;  // how KDE's own settings spell the proxy's address
};
constexpr std::array<SchemeKey, 4> kSchemeKeys = {{{"http", "httpProxy", "http"},
                                                   {"https", "httpsProxy", "http"},
                                                   {"ftp", "ftpProxy", "http"},
                                                   {"socks", "socksProxy", "socks"}}};

ProxyError error(std::string english, std::string chinese) {
  return {std::move(english), std::move(chinese)};
}

// A relative XDG_CONFIG_HOME is ignored, as the XDG base directory rules ask. Without HOME the
// path becomes "/.config/kioslaverc".
fs::path config_file() {
  const char* config_home = std::getenv("XDG_CONFIG_HOME");
  if (config_home != nullptr && fs::path(config_home).is_absolute()) {
    return fs::path(config_home) / "kioslaverc";
  }
  const char* home = std::getenv("HOME");
  return fs::path(home != nullptr ? home : "/") / ".config" / "kioslaverc";
}

// A missing type counts as "0", and an unknown one gives the direct flag alone. The direct flag is
// set in every case, so it tells nothing about which type was stored.
std::uint32_t flags_of_type(const std::optional<std::string>& type) {
  const std::string value(trim_spaces(type.value_or("0")));
  if (value == "1") return kProxyFlagDirect | kProxyFlagProxy;
  if (value == "2") return kProxyFlagDirect | kProxyFlagAutoUrl;
  if (value == "3") return kProxyFlagDirect | kProxyFlagAutoDetect;
  if (value == "4") return kProxyFlagDirect | kProxyFlagEnvironment;
  return kProxyFlagDirect;
}

// The file holds one type while the flags may hold several, so the first match in this order
// decides: a proxy flag together with an automatic URL flag gives "2", not "1".
std::string type_of_flags(std::uint32_t flags) {
  if (flags & kProxyFlagEnvironment) return "4";
  if (flags & kProxyFlagAutoDetect) return "3";
  if (flags & kProxyFlagAutoUrl) return "2";
  if (flags & kProxyFlagProxy) return "1";
  return "0";
}

// "http://host port", "http://host:port", "host:port" or "host port"; none for anything else
// (an environment variable's name among them).
std::optional<ProxyHostPort> endpoint_of(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string_view text = trim_spaces(*value);
  if (const std::size_t scheme = text.find("://"); scheme != std::string_view::npos) {
    text.remove_prefix(scheme + 3);
  }
  while (text.ends_with('/')) text.remove_suffix(1);
  std::string joined(text);
  // Turns the blank before the port into the colon parse_host_port splits at: "host 8080" becomes
  // "host:8080", and "[::1] 1080" becomes "[::1]:1080". The trimmed views point into temporary
  // strings, which live only to the end of this statement, so they are copied within it.
  if (const std::size_t space = joined.rfind(' '); space != std::string::npos) {
    joined = std::string(trim_spaces(joined.substr(0, space))) + ":" +
             std::string(trim_spaces(joined.substr(space + 1)));
  }
  return parse_host_port(joined);
}

// Blank entries are dropped: "a, ,b" gives "a" and "b". An unset value and an empty one both give
// an empty list and so compare as equal in wanted_values.
std::vector<std::string> hosts_of(const std::optional<std::string>& value) {
  std::vector<std::string> hosts;
  if (!value) return hosts;
  std::string_view text = *value;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view host = trim_spaces(text.substr(start, end - start));
    if (!host.empty()) hosts.emplace_back(host);
    start = end + 1;
  }
  return hosts;
}

// A value of the file as text: another program may have written any bytes there.
std::optional<std::string> read_value_text(std::string_view document, std::string_view key) {
  auto value = read_kconfig_value(document, kGroup, key);
  // Malformed bytes become U+FFFD, so the values handed on are valid UTF-8.
  if (value) *value = text::to_utf8_lossy(*value);
  return value;
}

// Each key gets an entry, without a value when the file does not set it. The check after a write
// compares whole maps, so the keys collected here and those filled in by wanted_values must stay
// the same set.
NativeValues read_native(std::string_view document) {
  NativeValues native;
  for (const char* key : {kProxyType, kNoProxyFor, kScript, kReversed}) {
    native[key] = read_value_text(document, key);
  }
  for (const SchemeKey& scheme : kSchemeKeys) {
    native[scheme.key] = read_value_text(document, scheme.key);
  }
  return native;
}

ProxyConfig to_config(NativeValues native) {
  ProxyConfig config;
  config.flags = flags_of_type(native[kProxyType]);
  for (const SchemeKey& scheme : kSchemeKeys) {
    const auto endpoint = endpoint_of(native[scheme.key]);
    // A value that is no endpoint is left out of the server text but is still carried in `native`.
    // The addresses are listed whatever the proxy type is.
    if (!endpoint) continue;
    if (!config.server.empty()) config.server += ';';
    config.server += std::string(scheme.scheme) + "=" + server_endpoint_text(*endpoint);
  }
  config.bypass = bypass_text(hosts_of(native[kNoProxyFor]));
  config.pac_url = native[kScript].value_or("");
  // The values are moved only here, after the last lookup above has used them.
  config.native = std::move(native);
  return config;
}

std::string join_hosts(const std::vector<std::string>& hosts) {
  std::string text;
  for (const std::string& host : hosts) text += (text.empty() ? "" : ",") + host;
  return text;
}

// The values `config` asks for. Where the configuration carries the service's own value of a key
// that means the same, that value is kept as it was spelled (or left unset).
NativeValues wanted_values(const ProxyConfig& config) {
  NativeValues wanted;
  const auto keep_native = [&](const char* key, std::optional<std::string> value, auto meaning) {
    const auto own = config.native.find(key);
    if (own != config.native.end() && meaning(own->second) == meaning(value)) {
      wanted[key] = own->second;
    } else {
      wanted[key] = std::move(value);
    }
  };
  keep_native(kProxyType, type_of_flags(config.flags), flags_of_type);
  for (const SchemeKey& scheme : kSchemeKeys) {
    // An empty text, not a missing value: a scheme without a server writes an empty entry over the
    // old address. If the service's own value gives no endpoint either, keep_native leaves that
    // one in place, even when it was unset.
    std::optional<std::string> value = std::string();
    if (const auto endpoint = server_endpoint(config.server, scheme.scheme)) {
      const bool v6 = endpoint->host.find(':') != std::string::npos;
      value = std::string(scheme.url_scheme) + "://" + (v6 ? "[" : "") + endpoint->host +
              (v6 ? "]" : "") + " " + std::to_string(endpoint->port);
    }
    keep_native(scheme.key, std::move(value), endpoint_of);
  }
  keep_native(kNoProxyFor, join_hosts(bypass_hosts(config.bypass)), hosts_of);
  keep_native(kScript, config.pac_url,
              [](const std::optional<std::string>& v) { return v.value_or(""); });
  // A configuration that carries this key gets it back as it was, unset included. Any other one
  // writes "false", so that NoProxyFor lists the hosts to leave out.
  const auto reversed = config.native.find(kReversed);
  wanted[kReversed] =
      reversed != config.native.end() ? reversed->second : std::optional<std::string>("false");
  return wanted;
}

Result<std::string, ProxyError> read_document(const fs::path& file) {
  auto content = read_file(file);
  if (content) return std::move(content).value();
  // A missing file reads as an empty document, which means default settings to the reader and lets
  // the writer create the file. Other failures are reported, so the writer does not replace a file
  // it could not read.
  if (content.error().kind() == IoErrorKind::NotFound) return std::string();
  const std::string cause = content.error().to_string();
  return unexpected(error("Failed to read KDE proxy settings " + file.string() + ": " + cause,
                          "读取 KDE 代理设置 " + file.string() + " 失败：" + cause));
}

// Running KDE programs read kioslaverc again on this signal. Only an existing session bus is
// used: no bus is started for it.
void tell_kde_to_reload() {
  // Nothing is reported from here: the settings are already stored, and without a bus the signal
  // is simply not sent.
  std::string address;
  if (const char* env = std::getenv("DBUS_SESSION_BUS_ADDRESS"); env != nullptr && *env) {
    address = env;
  } else if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr) {
    std::error_code ignored;
    const fs::path socket = fs::path(runtime) / "bus";
    if (fs::exists(socket, ignored)) address = "unix:path=" + socket.string();
  }
  if (address.empty()) return;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  if (bus == nullptr) return;
  // With this option on, GIO would end the whole process when the bus closes the connection.
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  (void)g_dbus_connection_emit_signal(bus, nullptr, "/KIO/Scheduler", "org.kde.KIO.Scheduler",
                                      "reparseSlaveConfiguration", g_variant_new("(s)", ""),
                                      nullptr);
  (void)g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  (void)g_dbus_connection_close_sync(bus, nullptr, nullptr);
  // Closing does not give up the reference, so it is released separately.
  g_object_unref(bus);
}

}  // namespace

Result<ProxyConfig, ProxyError> read_kde_proxy_settings() {
  const std::string document = KV_TRY(read_document(config_file()));
  return to_config(read_native(document));
}

Result<void, ProxyError> write_kde_proxy_settings(const ProxyConfig& config) {
  const fs::path file = config_file();
  const std::string before = KV_TRY(read_document(file));
  const NativeValues wanted = wanted_values(config);
  const std::string after = set_kconfig_values(before, kGroup, wanted);
  // An unchanged text is not written, but the check and the signal below still follow.
  if (after != before) {
    if (auto made = ensure_dir(file.parent_path()); !made) {
      const std::string cause = made.error().to_string();
      return unexpected(error("Failed to write KDE proxy settings " + file.string() + ": " + cause,
                              "写入 KDE 代理设置 " + file.string() + " 失败：" + cause));
    }
    if (auto written = write_file_atomic(file, after); !written) {
      const std::string cause = written.error().to_string();
      return unexpected(error("Failed to write KDE proxy settings " + file.string() + ": " + cause,
                              "写入 KDE 代理设置 " + file.string() + " 失败：" + cause));
    }
  }
  const std::string stored = KV_TRY(read_document(file));
  // Catches a write that did not last, for example when another program replaced the file in
  // between. KDE is not told to reload in that case.
  if (read_native(stored) != wanted) {
    return unexpected(error("KDE proxy settings did not keep the change: " + file.string(),
                            "KDE 代理设置未保存修改：" + file.string()));
  }
  tell_kde_to_reload();
  return {};
}

}  // namespace korvalen::platform

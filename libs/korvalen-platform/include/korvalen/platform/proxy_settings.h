#pragma once

// The desktop's system proxy settings, read and written as named network services:
// - "GNOME": org.gnome.system.proxy through GSettings, which GTK and GIO programs, browsers and
//   GNOME-family desktops read. Written as one change set through the settings backend and read
//   back from a fresh settings object; the memory and null backends, which keep nothing, are
//   refused, and a dconf backend without a session bus (it accepts writes and drops them) fails
//   the read-back.
// - "KDE" (only on a Plasma session): the "Proxy Settings" group of kioslaverc, which KDE and Qt
//   programs read. Written atomically, read back from the file, then running KDE programs are
//   told to reload it (the KIO reparse signal on the session bus; without a bus they read the file
//   when they next start).
// A desktop with neither has no services: service_names() fails with a text that says so, and
// desktop_keeps_none() tells it apart from a GNOME-family desktop whose settings are unusable.
//
// Each service's settings are shown as the four values of the Windows per-connection options,
// the one model the takeover works in:
//   flags    1 direct, 2 proxy (server in use), 4 auto-configuration URL (pac_url in use),
//            8 auto-detect; 16 (KDE only) proxies taken from environment variables.
//            GNOME: none = 1, manual = 3, auto with a URL = 5, auto without one = 9.
//   server   "http=host:port;https=host:port;ftp=host:port;socks=host:port", one entry per scheme
//            whose host is set or port is not 0; or one "host:port" that serves every scheme.
//            IPv6 hosts are bracketed; "%", ";", "=", "[", "]", blanks and control bytes in a
//            host are percent-encoded, so every stored host comes back unchanged.
//   bypass   the hosts that go direct, joined with ";" (each encoded as hosts are, "*" and "/"
//            kept).
//   pac_url  the automatic configuration URL.
// Values a service keeps that these four cannot carry exactly (KDE's own spellings, its
// environment-variable names, whether a key exists at all) travel in `native`; writing a
// configuration back with its `native` restores them byte for byte where the four values still
// mean the same. Credentials (GNOME's http authentication user and password) are never read.
//
// Calls block; callers serialise writes among themselves.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvalen/base/result.h"

namespace korvalen::platform {

inline constexpr std::uint32_t kProxyFlagDirect = 1;
inline constexpr std::uint32_t kProxyFlagProxy = 2;
inline constexpr std::uint32_t kProxyFlagAutoUrl = 4;
inline constexpr std::uint32_t kProxyFlagAutoDetect = 8;
inline constexpr std::uint32_t kProxyFlagEnvironment = 16;

inline constexpr std::string_view kGnomeService = "GNOME";
inline constexpr std::string_view kKdeService = "KDE";

// A service's own value of one key; none when the key is not set.
using NativeValues = std::map<std::string, std::optional<std::string>>;

struct ProxyConfig {
  std::uint32_t flags = kProxyFlagDirect;
  std::string server;
  std::string bypass;
  std::string pac_url;
  NativeValues native;

  bool operator==(const ProxyConfig&) const = default;
};

struct ProxyHostPort {
  std::string host;  // decoded, without brackets
  std::uint16_t port = 0;
  bool operator==(const ProxyHostPort&) const = default;
};

// The endpoint the server text names for `scheme` ("http", "https", "ftp", "socks"), whatever
// the flags say: in the per-scheme form the first entry whose key equals the scheme in ASCII
// case (trimmed) decides, even when its value does not parse; a text without "=" serves every
// scheme. The value splits at its last ":"; brackets around the host are dropped; the port is an
// optional "+" and digits up to 65535. Anything else: none.
std::optional<ProxyHostPort> server_endpoint(std::string_view server, std::string_view scheme);

// "host:port" in the server-text form (bracketed when the host holds ":", encoded as above).
std::string server_endpoint_text(const ProxyHostPort& endpoint);

// The bypass text for a list of hosts, and back ("" is the empty list).
std::string bypass_text(const std::vector<std::string>& hosts);
std::vector<std::string> bypass_hosts(std::string_view bypass);

// A failure in both message languages; the caller picks one (the platform layer has no message
// language of its own).
struct ProxyError {
  std::string english;
  std::string chinese;
  bool operator==(const ProxyError&) const = default;
};

// Which proxy settings this desktop has, as the environment and the installed parts show them.
struct ProxySettingsSupport {
  bool gnome = false;  // a GNOME-family or Plasma session with the schema and a lasting backend
  bool kde = false;    // a Plasma session (XDG_CURRENT_DESKTOP names KDE)
  // When neither: what every system-proxy operation fails with.
  ProxyError unavailable;
  // The desktop is of neither family (XFCE, LXQt, MATE, sway, i3, …): it keeps no proxy
  // settings at all, as opposed to a GNOME-family desktop whose settings cannot be used.
  bool desktop_keeps_none = false;
};

class ProxySettings {
 public:
  virtual ~ProxySettings() = default;
  // "GNOME" and, on Plasma, "KDE"; the unavailable text when there is none.
  virtual Result<std::vector<std::string>, ProxyError> service_names() = 0;
  virtual Result<ProxyConfig, ProxyError> read(std::string_view service) = 0;
  // Writes all of `config` at once and verifies from a fresh read that it lasted.
  virtual Result<void, ProxyError> write(std::string_view service, const ProxyConfig& config) = 0;
  // True where the desktop keeps no proxy settings of its own (ProxySettingsSupport): there is
  // nothing to read or to put aside, though service_names() still fails with its text.
  virtual bool desktop_keeps_none() const { return false; }
};

// Looks at the environment and the installed parts now (GSettings schema and backend,
// XDG_CURRENT_DESKTOP).
ProxySettingsSupport detect_proxy_settings_support();

// The settings of this desktop, as detect_proxy_settings_support() finds it when first called.
std::shared_ptr<ProxySettings> desktop_proxy_settings();

}  // namespace korvalen::platform

/*
 * Chooses between the GNOME and KDE proxy stores from the desktop names in XDG_CURRENT_DESKTOP and
 * puts both behind one ProxySettings object. Detection runs first and yields a support record; the
 * object keeps that record and uses it to list services and to route reads and writes by service
 * name. The shared object is built once per process, so later changes to the environment do not
 * alter its choice.
 */
#include <cstdlib>
#include <mutex>
#include <span>

#include "korvalen/platform/proxy_settings.h"
#include "proxy/gnome_proxy_settings.h"
#include "proxy/kde_proxy_settings.h"

namespace korvalen::platform {
namespace {

// Desktops whose own settings panels keep the proxy in org.gnome.system.proxy.
constexpr std::string_view kGnomeFamily[] = {"GNOME",  "GNOME-Classic", "GNOME-Flashback", "Unity",
                                             "Budgie", "X-Cinnamon",    "Pantheon"};

// Splits at colons and drops empty parts. For "ubuntu:GNOME" the first pass takes 0 to 6 and the
// second 7 to 12; start then becomes 13, past the size of 12, which ends the loop.
std::vector<std::string> current_desktops() {
  std::vector<std::string> names;
  const char* value = std::getenv("XDG_CURRENT_DESKTOP");
  if (value == nullptr) return names;
  std::string_view text = value;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(':', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) names.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return names;
}

// The match is exact and case-sensitive, so "gnome" does not count as "GNOME".
bool names_any(const std::vector<std::string>& desktops, std::span<const std::string_view> wanted) {
  for (const std::string& desktop : desktops) {
    for (const std::string_view name : wanted) {
      if (desktop == name) return true;
    }
  }
  return false;
}

class DesktopProxySettings final : public ProxySettings {
 public:
  explicit DesktopProxySettings(ProxySettingsSupport support) : support_(std::move(support)) {}

  Result<std::vector<std::string>, ProxyError> service_names() override {
    std::vector<std::string> names;
    if (support_.gnome) names.emplace_back(kGnomeService);
    if (support_.kde) names.emplace_back(kKdeService);
    // With no service to list, the caller gets the reason that detection recorded.
    if (names.empty()) return unexpected(support_.unavailable);
    return names;
  }

  Result<ProxyConfig, ProxyError> read(std::string_view service) override {
    // The flag is tested along with the name, so a known service is still refused where detection
    // ruled it out.
    if (service == kGnomeService && support_.gnome) return read_gnome_proxy_settings();
    if (service == kKdeService && support_.kde) return read_kde_proxy_settings();
    return unexpected(unknown(service));
  }

  Result<void, ProxyError> write(std::string_view service, const ProxyConfig& config) override {
    if (service == kGnomeService && support_.gnome) return write_gnome_proxy_settings(config);
    if (service == kKdeService && support_.kde) return write_kde_proxy_settings(config);
    return unexpected(unknown(service));
  }

  bool desktop_keeps_none() const override { return support_.desktop_keeps_none; }

 private:
  static ProxyError unknown(std::string_view service) {
    return {"No proxy settings named " + std::string(service) + " on this desktop",
            "当前桌面没有名为 " + std::string(service) + " 的代理设置"};
  }

  const ProxySettingsSupport support_;
};

}  // namespace

// KDE counts as supported by its name alone, while the GNOME store must also prove usable. That
// store is tried on KDE too, so both flags can be set there; if it is unusable on KDE, the reason
// is dropped and KDE alone remains.
ProxySettingsSupport detect_proxy_settings_support() {
  ProxySettingsSupport support;
  const std::vector<std::string> desktops = current_desktops();
  static constexpr std::string_view kKde[] = {"KDE"};
  support.kde = names_any(desktops, kKde);
  const bool gnome_desktop = names_any(desktops, kGnomeFamily);
  std::optional<ProxyError> gnome_unusable;
  if (gnome_desktop || support.kde) gnome_unusable = gnome_proxy_settings_unusable();
  support.gnome = (gnome_desktop || support.kde) && !gnome_unusable;
  if (support.gnome || support.kde) return support;
  if (gnome_desktop) {
    // The optional surely holds a value here: a GNOME desktop was probed, and support.gnome can
    // then be false only because the probe returned an error.
    support.unavailable = std::move(*gnome_unusable);
    return support;
  }
  // Set only when neither family was named, which keeps this case apart from a GNOME desktop whose
  // store is unusable.
  support.desktop_keeps_none = true;
  const char* named = std::getenv("XDG_CURRENT_DESKTOP");
  const std::string desktop = named != nullptr ? named : "";
  support.unavailable = {
      "The system proxy can only be set on GNOME (and desktops built on it) and KDE Plasma; this "
      "desktop (XDG_CURRENT_DESKTOP=\"" +
          desktop + "\") is neither. Set the proxy 127.0.0.1 on the mixed port in your programs.",
      "系统代理仅支持 GNOME（及基于 GNOME 的桌面）和 KDE Plasma；当前桌面"
      "（XDG_CURRENT_DESKTOP=\"" +
          desktop + "\"）都不是。请在程序中手动设置代理 127.0.0.1 与混合端口。"};
  return support;
}

std::shared_ptr<ProxySettings> desktop_proxy_settings() {
  static std::once_flag once;
  static std::shared_ptr<ProxySettings> settings;
  // Threads racing on the first call wait here until the object is built, then share it.
  std::call_once(once, [] {
    settings = std::make_shared<DesktopProxySettings>(detect_proxy_settings_support());
  });
  return settings;
}

}  // namespace korvalen::platform

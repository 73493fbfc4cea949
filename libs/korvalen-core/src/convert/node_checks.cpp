#include "korvalen/convert/node_checks.h"

#include <limits>

#include "decimal_text.h"
#include "korvalen/convert/json_values.h"
#include "korvalen/text/bilingual.h"
#include "korvalen/text/unicode.h"

namespace korvalen::convert {
namespace {

std::optional<std::uint64_t> parse_bandwidth_text(std::string_view raw) {
  const std::string lowered = text::to_lower_ascii(text::trim_unicode(raw));
  std::string_view number = lowered;
  std::uint64_t scale = 1;
  if (number.ends_with("mbps")) {
    number.remove_suffix(4);
  } else if (number.ends_with("m")) {
    number.remove_suffix(1);
  } else if (number.ends_with("gbps")) {
    number.remove_suffix(4);
    scale = 1000;
  } else if (number.ends_with("g")) {
    number.remove_suffix(1);
    scale = 1000;
  }
  const auto value = detail::parse_plus_decimal(text::trim_unicode(number));
  if (!value || *value > std::numeric_limits<std::uint64_t>::max() / scale) return std::nullopt;
  return *value * scale;
}

}  // namespace

ConvertError node_field_refusal(const ClashProxy& proxy, std::string_view field) {
  return ConvertError::parse(
      text::format({"Node \"{}\" ({}) field `{}` cannot be converted equivalently; use mihomo",
                    "节点「{}」（{}）的 {} 无法等价转换，请使用 mihomo 内核"},
                   {proxy.name, proxy.type, field}));
}

const nlohmann::json* extra_value(const ExtraKeys& extra, std::string_view key) {
  return find_key(extra, key);
}

Result<std::optional<std::uint64_t>, ConvertError> bandwidth_mbps(const ClashProxy& proxy,
                                                                  std::string_view key) {
  const nlohmann::json* value = extra_value(proxy.extra, key);
  if (value == nullptr || value->is_null()) return std::optional<std::uint64_t>();
  std::optional<std::uint64_t> mbps;
  if (value->is_number_unsigned()) mbps = value->get<std::uint64_t>();
  if (value->is_string()) mbps = parse_bandwidth_text(value->get_ref<const std::string&>());
  if (!mbps || *mbps == 0) return unexpected(node_field_refusal(proxy, key));
  return mbps;
}

std::optional<std::string> tuic_congestion_control(std::optional<std::string_view> text) {
  if (text && (*text == "new_reno" || *text == "cubic" || *text == "bbr")) {
    return std::string(*text);
  }
  return std::nullopt;
}

std::optional<std::string> tuic_udp_relay_mode(std::optional<std::string_view> text) {
  if (text && (*text == "quic" || *text == "native")) return std::string(*text);
  return std::nullopt;
}

std::string_view default_vmess_security() { return "auto"; }
std::string_view default_shadowsocks_method() { return "aes-128-gcm"; }

}  // namespace korvalen::convert

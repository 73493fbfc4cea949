#pragma once

// Reading a mihomo configuration as the engine does at start-up and on reload: the text through
// gopkg.in/yaml.v3 into the engine's types (yaml_json.h), then the engine's parse-time checks in
// its order, each failing with its own text (the caller puts "Parse config error: " in front at
// start-up):
//   proxy 1: unsupport proxy type: foo          proxy HK is the duplicate name
//   proxy group[0]: Auto: 'Nope' not found      proxy group[1]: unsupported type: bar
//   loop is detected in ProxyGroup, please check following ProxyGroups: [A B]
//   rules[2] [RULE-SET,ads,REJECT] error: rule set ads not found
//   rules[0] [IP-CIDR,10.0.0.0/33,DIRECT] error: payload error
//   rules[3] [GEOIP,CN,DIRECT] error: can't download MMDB: Get "…": dial tcp: lookup …
//   rules[1] [MATCH,Nope] error: proxy [Nope] not found
//   proxy 0: ss 1.2.3.4:443 cipher: aes-128-gcn initialize error: unknown method: aes-128-gcn
//   parse proxy provider p error: path is not subpath of home directory or SAFE_PATHS: …
//   if “respect-rules” is turned on, “proxy-server-nameserver” cannot be empty
//   DNS NameServer[0] format error: parse "https://1.1.1.1/dns-query#a%zz": invalid URL escape …
// Proxy groups take `proxies`, `use` (proxy providers), `include-all*`, `filter`,
// `exclude-filter` and `exclude-type` as mihomo does. Providers are never downloaded: `inline`
// payloads and files already on disk are read, anything else has no proxies (logged as the
// engine logs a failed fetch). GEOIP and GEOSITE rules need their database in the home
// directory (a valid MMDB carries the MaxMind metadata marker), as the engine cannot download
// one here. Unlike the engine, a node without its server, port or credentials is taken (the
// engine says "proxy 0: '' has unset fields: cipher, password, port, server"): tests across the
// client use such nodes as placeholders.

#include <filesystem>
#include <string>
#include <string_view>

#include "engine_config.h"
#include "korvalen/base/result.h"

namespace korvalen::test_engine {

struct MihomoReadContext {
  std::filesystem::path home;  // the engine's home directory (-d)
  std::string version;         // for the defaults that carry it (global-ua)
};

Result<EngineConfig, std::string> parse_mihomo_config(std::string_view yaml_text,
                                                      const MihomoReadContext& context);

// A file the engine may read (a provider's `path`, a reload's): `written` resolved against the
// home directory, or the engine's refusal when it lies outside the home directory and every
// directory of $SAFE_PATHS, unless $SKIP_SAFE_PATH_CHECK is true:
//   path is not subpath of home directory or SAFE_PATHS: /etc/x.yaml \n allowed paths: [/home/u]
Result<std::filesystem::path, std::string> safe_path(const std::string& written,
                                                     const std::filesystem::path& home);

}  // namespace korvalen::test_engine

// Package config holds the part of mihomo's raw configuration that the test engine acts on, with
// the Go types and defaults the engine decodes it into, so that gopkg.in/yaml.v3 accepts, converts
// and refuses every scalar here exactly as it does inside the engine.
package config

import (
	"errors"
	"net/netip"
	"strings"
)

// TunnelMode is "rule", "global" or "direct", matched without regard to case.
type TunnelMode string

func (m *TunnelMode) UnmarshalYAML(unmarshal func(any) error) error {
	var text string
	_ = unmarshal(&text) // a value that is no text fails below, as the engine's own reader does
	switch lower := strings.ToLower(text); lower {
	case "rule", "global", "direct":
		*m = TunnelMode(lower)
		return nil
	}
	return errors.New("invalid mode")
}

// LogLevel is one of the five level words; the engine's error text for a bad one says "mode".
type LogLevel string

func (l *LogLevel) UnmarshalYAML(unmarshal func(any) error) error {
	var text string
	_ = unmarshal(&text)
	switch lower := strings.ToLower(text); lower {
	case "debug", "info", "warning", "error", "silent":
		*l = LogLevel(lower)
		return nil
	}
	return errors.New("invalid mode")
}

// DNSMode is the DNS section's enhanced mode, matched exactly.
type DNSMode string

func (m *DNSMode) UnmarshalYAML(unmarshal func(any) error) error {
	var text string
	if err := unmarshal(&text); err != nil {
		return err
	}
	switch text {
	case "normal", "fake-ip", "redir-host":
		*m = DNSMode(text)
		return nil
	}
	return errors.New("invalid mode")
}

// TUNStack is "gvisor", "system" or "mixed", matched without regard to case.
type TUNStack string

func (s *TUNStack) UnmarshalYAML(unmarshal func(any) error) error {
	var text string
	if err := unmarshal(&text); err != nil {
		return err
	}
	switch lower := strings.ToLower(text); lower {
	case "gvisor", "system", "mixed":
		*s = TUNStack(lower)
		return nil
	}
	return errors.New("invalid tun stack")
}

// FindProcessMode is "always", "strict" or "off", matched without regard to case.
type FindProcessMode string

func (m *FindProcessMode) UnmarshalYAML(unmarshal func(any) error) error {
	var text string
	if err := unmarshal(&text); err != nil {
		return err
	}
	switch lower := strings.ToLower(text); lower {
	case "always", "strict", "off":
		*m = FindProcessMode(lower)
		return nil
	}
	return errors.New("invalid find process mode")
}

type RawTun struct {
	Enable                   bool           `yaml:"enable" json:"enable"`
	Device                   string         `yaml:"device" json:"device"`
	Stack                    TUNStack       `yaml:"stack" json:"stack"`
	DNSHijack                []string       `yaml:"dns-hijack" json:"dns-hijack"`
	AutoRoute                bool           `yaml:"auto-route" json:"auto-route"`
	AutoDetectInterface      bool           `yaml:"auto-detect-interface" json:"auto-detect-interface"`
	MTU                      uint32         `yaml:"mtu" json:"mtu"`
	StrictRoute              bool           `yaml:"strict-route" json:"strict-route"`
	AutoRedirect             bool           `yaml:"auto-redirect" json:"auto-redirect"`
	Inet6Address             []netip.Prefix `yaml:"inet6-address" json:"inet6-address"`
	RouteAddress             []netip.Prefix `yaml:"route-address" json:"route-address"`
	RouteExcludeAddress      []netip.Prefix `yaml:"route-exclude-address" json:"route-exclude-address"`
	Inet4RouteAddress        []netip.Prefix `yaml:"inet4-route-address" json:"inet4-route-address"`
	Inet6RouteAddress        []netip.Prefix `yaml:"inet6-route-address" json:"inet6-route-address"`
	Inet4RouteExcludeAddress []netip.Prefix `yaml:"inet4-route-exclude-address" json:"inet4-route-exclude-address"`
	Inet6RouteExcludeAddress []netip.Prefix `yaml:"inet6-route-exclude-address" json:"inet6-route-exclude-address"`
	IncludeInterface         []string       `yaml:"include-interface" json:"include-interface"`
	ExcludeInterface         []string       `yaml:"exclude-interface" json:"exclude-interface"`
	IncludeUID               []uint32       `yaml:"include-uid" json:"include-uid"`
	ExcludeUID               []uint32       `yaml:"exclude-uid" json:"exclude-uid"`
	UDPTimeout               int64          `yaml:"udp-timeout" json:"udp-timeout"`
}

type RawFallbackFilter struct {
	GeoIP     bool     `yaml:"geoip" json:"geoip"`
	GeoIPCode string   `yaml:"geoip-code" json:"geoip-code"`
	IPCIDR    []string `yaml:"ipcidr" json:"ipcidr"`
	Domain    []string `yaml:"domain" json:"domain"`
	GeoSite   []string `yaml:"geosite" json:"geosite"`
}

type RawDNS struct {
	Enable                bool              `yaml:"enable" json:"enable"`
	PreferH3              bool              `yaml:"prefer-h3" json:"prefer-h3"`
	IPv6                  bool              `yaml:"ipv6" json:"ipv6"`
	IPv6Timeout           uint              `yaml:"ipv6-timeout" json:"ipv6-timeout"`
	UseHosts              bool              `yaml:"use-hosts" json:"use-hosts"`
	UseSystemHosts        bool              `yaml:"use-system-hosts" json:"use-system-hosts"`
	RespectRules          bool              `yaml:"respect-rules" json:"respect-rules"`
	NameServer            []string          `yaml:"nameserver" json:"nameserver"`
	Fallback              []string          `yaml:"fallback" json:"fallback"`
	FallbackFilter        RawFallbackFilter `yaml:"fallback-filter" json:"fallback-filter"`
	Listen                string            `yaml:"listen" json:"listen"`
	EnhancedMode          DNSMode           `yaml:"enhanced-mode" json:"enhanced-mode"`
	FakeIPRange           string            `yaml:"fake-ip-range" json:"fake-ip-range"`
	FakeIPFilter          []string          `yaml:"fake-ip-filter" json:"fake-ip-filter"`
	DefaultNameserver     []string          `yaml:"default-nameserver" json:"default-nameserver"`
	NameServerPolicy      map[string]any    `yaml:"nameserver-policy" json:"nameserver-policy"`
	ProxyServerNameserver []string          `yaml:"proxy-server-nameserver" json:"proxy-server-nameserver"`
	DirectNameServer      []string          `yaml:"direct-nameserver" json:"direct-nameserver"`
}

type RawProfile struct {
	StoreSelected bool `yaml:"store-selected" json:"store-selected"`
	StoreFakeIP   bool `yaml:"store-fake-ip" json:"store-fake-ip"`
}

type RawGeoXUrl struct {
	GeoIp   string `yaml:"geoip" json:"geoip"`
	Mmdb    string `yaml:"mmdb" json:"mmdb"`
	ASN     string `yaml:"asn" json:"asn"`
	GeoSite string `yaml:"geosite" json:"geosite"`
}

type RawSniffer struct {
	Enable          bool           `yaml:"enable" json:"enable"`
	OverrideDest    bool           `yaml:"override-destination" json:"override-destination"`
	ForceDnsMapping bool           `yaml:"force-dns-mapping" json:"force-dns-mapping"`
	ParsePureIp     bool           `yaml:"parse-pure-ip" json:"parse-pure-ip"`
	Sniff           map[string]any `yaml:"sniff" json:"sniff"`
	ForceDomain     []string       `yaml:"force-domain" json:"force-domain"`
	SkipSrcAddress  []string       `yaml:"skip-src-address" json:"skip-src-address"`
	SkipDstAddress  []string       `yaml:"skip-dst-address" json:"skip-dst-address"`
	SkipDomain      []string       `yaml:"skip-domain" json:"skip-domain"`
}

type RawCors struct {
	AllowOrigins        []string `yaml:"allow-origins" json:"allow-origins"`
	AllowPrivateNetwork bool     `yaml:"allow-private-network" json:"allow-private-network"`
}

// RawConfig is named as the engine names its own, so that a document of the wrong shape is
// refused with the same words ("cannot unmarshal !!seq into config.RawConfig").
type RawConfig struct {
	Port                    int             `yaml:"port" json:"port"`
	SocksPort               int             `yaml:"socks-port" json:"socks-port"`
	RedirPort               int             `yaml:"redir-port" json:"redir-port"`
	TProxyPort              int             `yaml:"tproxy-port" json:"tproxy-port"`
	MixedPort               int             `yaml:"mixed-port" json:"mixed-port"`
	Authentication          []string        `yaml:"authentication" json:"authentication"`
	SkipAuthPrefixes        []netip.Prefix  `yaml:"skip-auth-prefixes" json:"skip-auth-prefixes"`
	LanAllowedIPs           []netip.Prefix  `yaml:"lan-allowed-ips" json:"lan-allowed-ips"`
	LanDisAllowedIPs        []netip.Prefix  `yaml:"lan-disallowed-ips" json:"lan-disallowed-ips"`
	AllowLan                bool            `yaml:"allow-lan" json:"allow-lan"`
	BindAddress             string          `yaml:"bind-address" json:"bind-address"`
	Mode                    TunnelMode      `yaml:"mode" json:"mode"`
	UnifiedDelay            bool            `yaml:"unified-delay" json:"unified-delay"`
	LogLevel                LogLevel        `yaml:"log-level" json:"log-level"`
	IPv6                    bool            `yaml:"ipv6" json:"ipv6"`
	ExternalController      string          `yaml:"external-controller" json:"external-controller"`
	ExternalControllerUnix  string          `yaml:"external-controller-unix" json:"external-controller-unix"`
	ExternalControllerPipe  string          `yaml:"external-controller-pipe" json:"external-controller-pipe"`
	ExternalControllerTLS   string          `yaml:"external-controller-tls" json:"external-controller-tls"`
	ExternalControllerCors  RawCors         `yaml:"external-controller-cors" json:"external-controller-cors"`
	ExternalUI              string          `yaml:"external-ui" json:"external-ui"`
	Secret                  string          `yaml:"secret" json:"secret"`
	Interface               string          `yaml:"interface-name" json:"interface-name"`
	RoutingMark             int             `yaml:"routing-mark" json:"routing-mark"`
	GeoAutoUpdate           bool            `yaml:"geo-auto-update" json:"geo-auto-update"`
	GeoUpdateInterval       int             `yaml:"geo-update-interval" json:"geo-update-interval"`
	GeodataMode             bool            `yaml:"geodata-mode" json:"geodata-mode"`
	GeodataLoader           string          `yaml:"geodata-loader" json:"geodata-loader"`
	GeositeMatcher          string          `yaml:"geosite-matcher" json:"geosite-matcher"`
	TCPConcurrent           bool            `yaml:"tcp-concurrent" json:"tcp-concurrent"`
	FindProcessMode         FindProcessMode `yaml:"find-process-mode" json:"find-process-mode"`
	GlobalClientFingerprint string          `yaml:"global-client-fingerprint" json:"global-client-fingerprint"`
	GlobalUA                string          `yaml:"global-ua" json:"global-ua"`
	ETagSupport             bool            `yaml:"etag-support" json:"etag-support"`
	KeepAliveIdle           int             `yaml:"keep-alive-idle" json:"keep-alive-idle"`
	KeepAliveInterval       int             `yaml:"keep-alive-interval" json:"keep-alive-interval"`
	DisableKeepAlive        bool            `yaml:"disable-keep-alive" json:"disable-keep-alive"`

	ProxyProvider map[string]map[string]any `yaml:"proxy-providers" json:"proxy-providers"`
	RuleProvider  map[string]map[string]any `yaml:"rule-providers" json:"rule-providers"`
	Proxy         []map[string]any          `yaml:"proxies" json:"proxies"`
	ProxyGroup    []map[string]any          `yaml:"proxy-groups" json:"proxy-groups"`
	Rule          []string                  `yaml:"rules" json:"rules"`
	SubRules      map[string][]string       `yaml:"sub-rules" json:"sub-rules"`
	Listeners     []map[string]any          `yaml:"listeners" json:"listeners"`
	Hosts         map[string]any            `yaml:"hosts" json:"hosts"`
	DNS           RawDNS                    `yaml:"dns" json:"dns"`
	Tun           RawTun                    `yaml:"tun" json:"tun"`
	Profile       RawProfile                `yaml:"profile" json:"profile"`
	GeoXUrl       RawGeoXUrl                `yaml:"geox-url" json:"geox-url"`
	Sniffer       RawSniffer                `yaml:"sniffer" json:"sniffer"`
}

func mustPrefixes(texts ...string) []netip.Prefix {
	prefixes := make([]netip.Prefix, 0, len(texts))
	for _, text := range texts {
		prefixes = append(prefixes, netip.MustParsePrefix(text))
	}
	return prefixes
}

// Defaults are the values the engine starts from before it reads the document.
func Defaults(version string) *RawConfig {
	return &RawConfig{
		AllowLan:          false,
		BindAddress:       "*",
		LanAllowedIPs:     mustPrefixes("0.0.0.0/0", "::/0"),
		IPv6:              true,
		Mode:              "rule",
		GeoUpdateInterval: 24,
		GeodataLoader:     "memconservative",
		GeositeMatcher:    "succinct",
		Authentication:    []string{},
		LogLevel:          "info",
		Hosts:             map[string]any{},
		Rule:              []string{},
		Proxy:             []map[string]any{},
		ProxyGroup:        []map[string]any{},
		FindProcessMode:   "strict",
		GlobalUA:          "clash.meta/" + version,
		ETagSupport:       true,
		DNS: RawDNS{
			UseHosts:          true,
			UseSystemHosts:    true,
			IPv6Timeout:       100,
			EnhancedMode:      "redir-host",
			FakeIPRange:       "198.18.0.1/16",
			FallbackFilter:    RawFallbackFilter{GeoIP: true, GeoIPCode: "CN", IPCIDR: []string{}, GeoSite: []string{}},
			DefaultNameserver: []string{"114.114.114.114", "8.8.8.8"},
			NameServer:        []string{"https://doh.pub/dns-query", "tls://223.5.5.5:853"},
		},
		Tun: RawTun{
			Stack:               "gvisor",
			DNSHijack:           []string{"0.0.0.0:53"},
			AutoRoute:           true,
			AutoDetectInterface: true,
			Inet6Address:        mustPrefixes("fdfe:dcba:9876::1/126"),
		},
		Profile: RawProfile{StoreSelected: true},
		GeoXUrl: RawGeoXUrl{
			Mmdb:    "https://github.com/MetaCubeX/meta-rules-dat/releases/download/latest/geoip.metadb",
			ASN:     "https://github.com/xishang0128/geoip/releases/download/latest/GeoLite2-ASN.mmdb",
			GeoIp:   "https://github.com/MetaCubeX/meta-rules-dat/releases/download/latest/geoip.dat",
			GeoSite: "https://github.com/MetaCubeX/meta-rules-dat/releases/download/latest/geosite.dat",
		},
		ExternalControllerCors: RawCors{AllowOrigins: []string{"*"}, AllowPrivateNetwork: true},
	}
}

// ProviderFile is a proxy provider's file: its proxies.
type ProviderFile struct {
	Proxy []map[string]any `yaml:"proxies" json:"proxies"`
}

// RuleProviderFile is a rule provider's file in the YAML format: its entries.
type RuleProviderFile struct {
	Payload []string `yaml:"payload" json:"payload"`
}

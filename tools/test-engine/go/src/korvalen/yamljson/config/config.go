// Package config holds the part of mihomo's raw configuration that the test engine acts on, with
// the Go types and defaults the engine decodes it into, so that gopkg.in/yaml.v3 accepts, converts
// and refuses every scalar here exactly as it does inside the engine.
package config

import (
	"errors"
	"fmt"
	"net/netip"
	"strings"

	"gopkg.in/yaml.v3"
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

// MarshalJSON shows the stack as the controller does.
func (s TUNStack) MarshalJSON() ([]byte, error) {
	switch strings.ToLower(string(s)) {
	case "system":
		return []byte(`"System"`), nil
	case "mixed":
		return []byte(`"Mixed"`), nil
	}
	return []byte(`"gVisor"`), nil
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

// Policy is a nameserver policy: domains (or rule sets) and their servers, in document order,
// read as the engine's ordered map reads it.
type Policy struct {
	Keys   []string
	Values []any
}

func (p *Policy) UnmarshalYAML(value *yaml.Node) error {
	if value.Kind != yaml.MappingNode {
		return fmt.Errorf("pipeline must contain YAML mapping, has %v", value.Kind)
	}
	for index := 0; index+1 < len(value.Content); index += 2 {
		var key string
		var item any
		if err := value.Content[index].Decode(&key); err != nil {
			return err
		}
		if err := value.Content[index+1].Decode(&item); err != nil {
			return err
		}
		p.Keys = append(p.Keys, key)
		p.Values = append(p.Values, item)
	}
	return nil
}

// RawTun carries the controller's names for the fields (and its omitempty marks), so that the
// controller's view of it is the same document. The IPv4 address is not read: the engine derives
// it from the fake-IP range.
type RawTun struct {
	Enable              bool     `yaml:"enable" json:"enable"`
	Device              string   `yaml:"device" json:"device"`
	Stack               TUNStack `yaml:"stack" json:"stack"`
	DNSHijack           []string `yaml:"dns-hijack" json:"dns-hijack"`
	AutoRoute           bool     `yaml:"auto-route" json:"auto-route"`
	AutoDetectInterface bool     `yaml:"auto-detect-interface" json:"auto-detect-interface"`

	MTU                                   uint32         `yaml:"mtu" json:"mtu,omitempty"`
	GSO                                   bool           `yaml:"gso" json:"gso,omitempty"`
	GSOMaxSize                            uint32         `yaml:"gso-max-size" json:"gso-max-size,omitempty"`
	Inet4Address                          []netip.Prefix `yaml:"-" json:"inet4-address,omitempty"`
	Inet6Address                          []netip.Prefix `yaml:"inet6-address" json:"inet6-address,omitempty"`
	IPRoute2TableIndex                    int            `yaml:"iproute2-table-index" json:"iproute2-table-index,omitempty"`
	IPRoute2RuleIndex                     int            `yaml:"iproute2-rule-index" json:"iproute2-rule-index,omitempty"`
	AutoRedirect                          bool           `yaml:"auto-redirect" json:"auto-redirect,omitempty"`
	AutoRedirectInputMark                 uint32         `yaml:"auto-redirect-input-mark" json:"auto-redirect-input-mark,omitempty"`
	AutoRedirectOutputMark                uint32         `yaml:"auto-redirect-output-mark" json:"auto-redirect-output-mark,omitempty"`
	AutoRedirectIPRoute2FallbackRuleIndex int            `yaml:"auto-redirect-iproute2-fallback-rule-index" json:"auto-redirect-iproute2-fallback-rule-index,omitempty"`
	LoopbackAddress                       []netip.Addr   `yaml:"loopback-address" json:"loopback-address,omitempty"`
	StrictRoute                           bool           `yaml:"strict-route" json:"strict-route,omitempty"`
	RouteAddress                          []netip.Prefix `yaml:"route-address" json:"route-address,omitempty"`
	RouteAddressSet                       []string       `yaml:"route-address-set" json:"route-address-set,omitempty"`
	RouteExcludeAddress                   []netip.Prefix `yaml:"route-exclude-address" json:"route-exclude-address,omitempty"`
	RouteExcludeAddressSet                []string       `yaml:"route-exclude-address-set" json:"route-exclude-address-set,omitempty"`
	IncludeInterface                      []string       `yaml:"include-interface" json:"include-interface,omitempty"`
	ExcludeInterface                      []string       `yaml:"exclude-interface" json:"exclude-interface,omitempty"`
	IncludeUID                            []uint32       `yaml:"include-uid" json:"include-uid,omitempty"`
	IncludeUIDRange                       []string       `yaml:"include-uid-range" json:"include-uid-range,omitempty"`
	ExcludeUID                            []uint32       `yaml:"exclude-uid" json:"exclude-uid,omitempty"`
	ExcludeUIDRange                       []string       `yaml:"exclude-uid-range" json:"exclude-uid-range,omitempty"`
	ExcludeSrcPort                        []uint16       `yaml:"exclude-src-port" json:"exclude-src-port,omitempty"`
	ExcludeSrcPortRange                   []string       `yaml:"exclude-src-port-range" json:"exclude-src-port-range,omitempty"`
	ExcludeDstPort                        []uint16       `yaml:"exclude-dst-port" json:"exclude-dst-port,omitempty"`
	ExcludeDstPortRange                   []string       `yaml:"exclude-dst-port-range" json:"exclude-dst-port-range,omitempty"`
	IncludeAndroidUser                    []int          `yaml:"include-android-user" json:"include-android-user,omitempty"`
	IncludePackage                        []string       `yaml:"include-package" json:"include-package,omitempty"`
	ExcludePackage                        []string       `yaml:"exclude-package" json:"exclude-package,omitempty"`
	IncludeMACAddress                     []string       `yaml:"include-mac-address" json:"include-mac-address,omitempty"`
	ExcludeMACAddress                     []string       `yaml:"exclude-mac-address" json:"exclude-mac-address,omitempty"`
	EndpointIndependentNat                bool           `yaml:"endpoint-independent-nat" json:"endpoint-independent-nat,omitempty"`
	UDPTimeout                            int64          `yaml:"udp-timeout" json:"udp-timeout,omitempty"`
	ICMPTimeout                           int64          `yaml:"icmp-timeout" json:"icmp-timeout,omitempty"`
	DisableICMPForwarding                 bool           `yaml:"disable-icmp-forwarding" json:"disable-icmp-forwarding,omitempty"`
	FileDescriptor                        int            `yaml:"file-descriptor" json:"file-descriptor"`

	Inet4RouteAddress        []netip.Prefix `yaml:"inet4-route-address" json:"inet4-route-address,omitempty"`
	Inet6RouteAddress        []netip.Prefix `yaml:"inet6-route-address" json:"inet6-route-address,omitempty"`
	Inet4RouteExcludeAddress []netip.Prefix `yaml:"inet4-route-exclude-address" json:"inet4-route-exclude-address,omitempty"`
	Inet6RouteExcludeAddress []netip.Prefix `yaml:"inet6-route-exclude-address" json:"inet6-route-exclude-address,omitempty"`

	RecvMsgX bool `yaml:"recvmsgx" json:"recvmsgx,omitempty"`
	SendMsgX bool `yaml:"sendmsgx" json:"sendmsgx,omitempty"`
}

type RawFallbackFilter struct {
	GeoIP     bool     `yaml:"geoip" json:"geoip"`
	GeoIPCode string   `yaml:"geoip-code" json:"geoip-code"`
	IPCIDR    []string `yaml:"ipcidr" json:"ipcidr"`
	Domain    []string `yaml:"domain" json:"domain"`
	GeoSite   []string `yaml:"geosite" json:"geosite"`
}

type RawDNS struct {
	Enable                       bool              `yaml:"enable" json:"enable"`
	PreferH3                     bool              `yaml:"prefer-h3" json:"prefer-h3"`
	IPv6                         bool              `yaml:"ipv6" json:"ipv6"`
	IPv6Timeout                  uint              `yaml:"ipv6-timeout" json:"ipv6-timeout"`
	UseHosts                     bool              `yaml:"use-hosts" json:"use-hosts"`
	UseSystemHosts               bool              `yaml:"use-system-hosts" json:"use-system-hosts"`
	RespectRules                 bool              `yaml:"respect-rules" json:"respect-rules"`
	NameServer                   []string          `yaml:"nameserver" json:"nameserver"`
	Fallback                     []string          `yaml:"fallback" json:"fallback"`
	FallbackFilter               RawFallbackFilter `yaml:"fallback-filter" json:"fallback-filter"`
	FallbackLazyQuery            bool              `yaml:"fallback-lazy-query" json:"fallback-lazy-query"`
	Listen                       string            `yaml:"listen" json:"listen"`
	ListenRoutingMark            int               `yaml:"listen-routing-mark" json:"listen-routing-mark"`
	EnhancedMode                 DNSMode           `yaml:"enhanced-mode" json:"enhanced-mode"`
	FakeIPRange                  string            `yaml:"fake-ip-range" json:"fake-ip-range"`
	FakeIPRange6                 string            `yaml:"fake-ip-range6" json:"fake-ip-range6"`
	FakeIPFilter                 []string          `yaml:"fake-ip-filter" json:"fake-ip-filter"`
	FakeIPTTL                    int               `yaml:"fake-ip-ttl" json:"fake-ip-ttl"`
	DefaultNameserver            []string          `yaml:"default-nameserver" json:"default-nameserver"`
	CacheAlgorithm               string            `yaml:"cache-algorithm" json:"cache-algorithm"`
	CacheMaxSize                 int               `yaml:"cache-max-size" json:"cache-max-size"`
	NameServerPolicy             *Policy           `yaml:"nameserver-policy" json:"-"`
	ProxyServerNameserver        []string          `yaml:"proxy-server-nameserver" json:"proxy-server-nameserver"`
	ProxyServerNameserverPolicy  *Policy           `yaml:"proxy-server-nameserver-policy" json:"-"`
	DirectNameServer             []string          `yaml:"direct-nameserver" json:"direct-nameserver"`
	DirectNameServerFollowPolicy bool              `yaml:"direct-nameserver-follow-policy" json:"direct-nameserver-follow-policy"`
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
	Enable          bool                         `yaml:"enable" json:"enable"`
	OverrideDest    bool                         `yaml:"override-destination" json:"override-destination"`
	Sniffing        []string                     `yaml:"sniffing" json:"sniffing"`
	ForceDomain     []string                     `yaml:"force-domain" json:"force-domain"`
	SkipSrcAddress  []string                     `yaml:"skip-src-address" json:"skip-src-address"`
	SkipDstAddress  []string                     `yaml:"skip-dst-address" json:"skip-dst-address"`
	SkipDomain      []string                     `yaml:"skip-domain" json:"skip-domain"`
	Ports           []string                     `yaml:"port-whitelist" json:"port-whitelist"`
	ForceDnsMapping bool                         `yaml:"force-dns-mapping" json:"force-dns-mapping"`
	ParsePureIp     bool                         `yaml:"parse-pure-ip" json:"parse-pure-ip"`
	Sniff           map[string]RawSniffingConfig `yaml:"sniff" json:"sniff"`
}

type RawSniffingConfig struct {
	Ports        []string `yaml:"ports" json:"ports"`
	OverrideDest *bool    `yaml:"override-destination" json:"override-destination"`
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
	ShadowSocksConfig       string          `yaml:"ss-config" json:"ss-config"`
	VmessConfig             string          `yaml:"vmess-config" json:"vmess-config"`
	InboundTfo              bool            `yaml:"inbound-tfo" json:"inbound-tfo"`
	InboundMPTCP            bool            `yaml:"inbound-mptcp" json:"inbound-mptcp"`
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
	ExternalUIURL           string          `yaml:"external-ui-url" json:"external-ui-url"`
	ExternalUIName          string          `yaml:"external-ui-name" json:"external-ui-name"`
	ExternalDohServer       string          `yaml:"external-doh-server" json:"external-doh-server"`
	ExternalControllerMark  int             `yaml:"external-controller-routing-mark" json:"external-controller-routing-mark"`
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
			FakeIPTTL:         1,
			FallbackFilter:    RawFallbackFilter{GeoIP: true, GeoIPCode: "CN", IPCIDR: []string{}, GeoSite: []string{}},
			DefaultNameserver: []string{"114.114.114.114", "223.5.5.5", "8.8.8.8", "1.0.0.1"},
			NameServer:        []string{"https://doh.pub/dns-query", "tls://223.5.5.5:853"},
			FakeIPFilter:      []string{"dns.msftnsci.com", "www.msftnsci.com", "www.msftconnecttest.com"},
		},
		Tun: RawTun{
			Stack:               "gvisor",
			DNSHijack:           []string{"0.0.0.0:53"},
			AutoRoute:           true,
			AutoDetectInterface: true,
			Inet6Address:        mustPrefixes("fdfe:dcba:9876::1/126"),
			RecvMsgX:            true,
		},
		Sniffer: RawSniffer{
			Sniff:           map[string]RawSniffingConfig{},
			ForceDomain:     []string{},
			SkipDomain:      []string{},
			Ports:           []string{},
			ForceDnsMapping: true,
			ParsePureIp:     true,
			OverrideDest:    true,
		},
		ExternalUIURL: "https://github.com/MetaCubeX/metacubexd/archive/refs/heads/gh-pages.zip",
		Profile:       RawProfile{StoreSelected: true},
		GeoXUrl: RawGeoXUrl{
			Mmdb:    "https://github.com/MetaCubeX/meta-rules-dat/releases/download/latest/geoip.metadb",
			ASN:     "https://github.com/MetaCubeX/meta-rules-dat/releases/download/latest/GeoLite2-ASN.mmdb",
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

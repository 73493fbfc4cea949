package config

import (
	"net/netip"
	"strings"
)

type controllerTuicServer struct {
	Enable      bool           `json:"enable"`
	Listen      string         `json:"listen"`
	Certificate string         `json:"certificate"`
	PrivateKey  string         `json:"private-key"`
	EchKey      string         `json:"ech-key"`
	MuxOption   map[string]any `json:"mux-option"`
}

type controllerGeoXUrl struct {
	GeoIp   string `json:"geo-ip"`
	Mmdb    string `json:"mmdb"`
	ASN     string `json:"asn"`
	GeoSite string `json:"geo-site"`
}

// General is mihomo's GET /configs as the configuration sets it up, in the engine's key order.
// What the controller can change at run time (ports, mode, log level, LAN access, IPv6, TUN)
// the test engine puts over it from its live state; the TUIC server is never run, and shows as
// the engine shows one that is off.
type General struct {
	Port              int                  `json:"port"`
	SocksPort         int                  `json:"socks-port"`
	RedirPort         int                  `json:"redir-port"`
	TProxyPort        int                  `json:"tproxy-port"`
	MixedPort         int                  `json:"mixed-port"`
	Tun               RawTun               `json:"tun"`
	TuicServer        controllerTuicServer `json:"tuic-server"`
	ShadowSocksConfig string               `json:"ss-config"`
	VmessConfig       string               `json:"vmess-config"`
	Authentication    []string             `json:"authentication"`
	SkipAuthPrefixes  []netip.Prefix       `json:"skip-auth-prefixes"`
	LanAllowedIPs     []netip.Prefix       `json:"lan-allowed-ips"`
	LanDisAllowedIPs  []netip.Prefix       `json:"lan-disallowed-ips"`
	AllowLan          bool                 `json:"allow-lan"`
	BindAddress       string               `json:"bind-address"`
	InboundTfo        bool                 `json:"inbound-tfo"`
	InboundMPTCP      bool                 `json:"inbound-mptcp"`
	Mode              TunnelMode           `json:"mode"`
	UnifiedDelay      bool                 `json:"unified-delay"`
	LogLevel          LogLevel             `json:"log-level"`
	IPv6              bool                 `json:"ipv6"`
	Interface         string               `json:"interface-name"`
	RoutingMark       int                  `json:"routing-mark"`
	GeoXUrl           controllerGeoXUrl    `json:"geox-url"`
	GeoAutoUpdate     bool                 `json:"geo-auto-update"`
	GeoUpdateInterval int                  `json:"geo-update-interval"`
	GeodataMode       bool                 `json:"geodata-mode"`
	GeodataLoader     string               `json:"geodata-loader"`
	GeositeMatcher    string               `json:"geosite-matcher"`
	TCPConcurrent     bool                 `json:"tcp-concurrent"`
	FindProcessMode   FindProcessMode      `json:"find-process-mode"`
	Sniffing          bool                 `json:"sniffing"`
	GlobalUA          string               `json:"global-ua"`
	ETagSupport       bool                 `json:"etag-support"`
	KeepAliveIdle     int                  `json:"keep-alive-idle"`
	KeepAliveInterval int                  `json:"keep-alive-interval"`
	DisableKeepAlive  bool                 `json:"disable-keep-alive"`
}

// controllerTun is the TUN section as the engine's listener holds it: the IPv4 address taken
// from the fake-IP range, the IPv6 one dropped when IPv6 is off.
func controllerTun(raw *RawConfig) RawTun {
	prefix, err := netip.ParsePrefix(raw.DNS.FakeIPRange)
	if err != nil {
		prefix = netip.MustParsePrefix("198.18.0.1/16")
	}
	tun := raw.Tun
	tun.Inet4Address = []netip.Prefix{netip.PrefixFrom(prefix.Addr(), 30)}
	if !raw.IPv6 {
		tun.Inet6Address = nil
	}
	return tun
}

// userNames are the names of the `user:pass` entries, as the engine's authenticator lists them;
// none gives null.
func userNames(entries []string) []string {
	var names []string
	for _, entry := range entries {
		if name, _, found := strings.Cut(entry, ":"); found {
			names = append(names, name)
		}
	}
	return names
}

func nonEmpty(prefixes []netip.Prefix) []netip.Prefix {
	if len(prefixes) == 0 {
		return nil
	}
	return prefixes
}

// ControllerGeneral builds GET /configs from the configuration as mihomo does.
func ControllerGeneral(raw *RawConfig) General {
	return General{
		Port:       raw.Port,
		SocksPort:  raw.SocksPort,
		RedirPort:  raw.RedirPort,
		TProxyPort: raw.TProxyPort,
		MixedPort:  raw.MixedPort,
		Tun:        controllerTun(raw),
		TuicServer: controllerTuicServer{
			MuxOption: map[string]any{"brutal": map[string]any{"enabled": false}},
		},
		ShadowSocksConfig: raw.ShadowSocksConfig,
		VmessConfig:       raw.VmessConfig,
		Authentication:    userNames(raw.Authentication),
		SkipAuthPrefixes:  nonEmpty(raw.SkipAuthPrefixes),
		LanAllowedIPs:     nonEmpty(raw.LanAllowedIPs),
		LanDisAllowedIPs:  nonEmpty(raw.LanDisAllowedIPs),
		AllowLan:          raw.AllowLan,
		BindAddress:       raw.BindAddress,
		InboundTfo:        raw.InboundTfo,
		InboundMPTCP:      raw.InboundMPTCP,
		Mode:              raw.Mode,
		UnifiedDelay:      raw.UnifiedDelay,
		LogLevel:          raw.LogLevel,
		IPv6:              raw.IPv6,
		Interface:         raw.Interface,
		RoutingMark:       raw.RoutingMark,
		GeoXUrl: controllerGeoXUrl{
			GeoIp: raw.GeoXUrl.GeoIp, Mmdb: raw.GeoXUrl.Mmdb, ASN: raw.GeoXUrl.ASN,
			GeoSite: raw.GeoXUrl.GeoSite,
		},
		GeoAutoUpdate:     raw.GeoAutoUpdate,
		GeoUpdateInterval: raw.GeoUpdateInterval,
		GeodataMode:       raw.GeodataMode,
		GeodataLoader:     raw.GeodataLoader,
		GeositeMatcher:    raw.GeositeMatcher,
		TCPConcurrent:     raw.TCPConcurrent,
		FindProcessMode:   raw.FindProcessMode,
		Sniffing:          raw.Sniffer.Enable,
		GlobalUA:          raw.GlobalUA,
		ETagSupport:       raw.ETagSupport,
		KeepAliveIdle:     raw.KeepAliveIdle,
		KeepAliveInterval: raw.KeepAliveInterval,
		DisableKeepAlive:  raw.DisableKeepAlive,
	}
}

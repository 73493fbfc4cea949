package config

import (
	"errors"
	"fmt"
	"net"
	"net/netip"
	"net/url"
	"reflect"
	"strings"
)

// CheckDNS gives the engine's verdict on the dns section, which it reads after the rules whether
// or not the section is enabled: the error text of its first fault, or "". Server addresses go
// through net/url as in the engine, so a bad escape in a fragment ("#proxy%zz") fails alike.
// Policy keys (domains, rule sets, geosite codes) are not looked into.
func CheckDNS(cfg *RawDNS) string {
	if err := checkDNS(cfg); err != nil {
		return err.Error()
	}
	return ""
}

func checkDNS(cfg *RawDNS) error {
	if cfg.Enable && len(cfg.NameServer) == 0 {
		return errors.New("if DNS configuration is turned on, NameServer cannot be empty")
	}
	if cfg.RespectRules && len(cfg.ProxyServerNameserver) == 0 {
		return errors.New("if “respect-rules” is turned on, “proxy-server-nameserver” cannot be empty")
	}
	for _, servers := range [][]string{cfg.NameServer, cfg.Fallback} {
		if _, err := parseNameServers(servers); err != nil {
			return err
		}
	}
	if err := checkPolicy(cfg.NameServerPolicy); err != nil {
		return err
	}
	proxyServers, err := parseNameServers(cfg.ProxyServerNameserver)
	if err != nil {
		return err
	}
	if err := checkPolicy(cfg.ProxyServerNameserverPolicy); err != nil {
		return err
	}
	if cfg.ProxyServerNameserverPolicy != nil && len(cfg.ProxyServerNameserverPolicy.Keys) != 0 && len(proxyServers) == 0 {
		return errors.New("disallow empty `proxy-server-nameserver` when `proxy-server-nameserver-policy` is set")
	}
	if _, err := parseNameServers(cfg.DirectNameServer); err != nil {
		return err
	}
	if len(cfg.DefaultNameserver) == 0 {
		return errors.New("default nameserver should have at least one nameserver")
	}
	defaults, err := parseNameServers(cfg.DefaultNameserver)
	if err != nil {
		return err
	}
	for _, server := range defaults {
		if !isPureIP(server) {
			return errors.New("default nameserver should be pure IP")
		}
	}
	return checkFakeIPRanges(cfg)
}

// nameServer is what the engine keeps of one server line.
type nameServer struct {
	network string
	addr    string
}

func parseNameServers(servers []string) ([]nameServer, error) {
	var parsed []nameServer
	for index, server := range servers {
		server = withScheme(server)
		u, err := url.Parse(server)
		if err != nil {
			return nil, fmt.Errorf("DNS NameServer[%d] format error: %s", index, err.Error())
		}
		var addr, network string
		switch u.Scheme {
		case "udp", "tcp":
			addr, err = hostWithDefaultPort(u.Host, "53")
			network = u.Scheme
		case "tls", "quic":
			addr, err = hostWithDefaultPort(u.Host, "853")
			network = u.Scheme
		case "http", "https":
			port := "443"
			if u.Scheme == "http" {
				port = "80"
			}
			addr, err = hostWithDefaultPort(u.Host, port)
			if err == nil {
				clear := url.URL{Scheme: u.Scheme, Host: addr, Path: u.Path, User: u.User}
				addr = clear.String()
			}
			network = "https"
		case "system":
			network = "system"
		case "ts", "tailscale":
			addr = u.Host
			network = "tailscale"
			if addr == "" {
				err = errors.New("missing Tailscale proxy name")
			}
		case "dhcp":
			addr = server[len("dhcp://"):]
			network = "dhcp"
			if addr == "system" {
				network, addr = "system", ""
			}
		case "rcode":
			network = "rcode"
			addr = u.Host
			switch addr {
			case "success", "format_error", "server_failure", "name_error", "not_implemented", "refused":
			default:
				err = fmt.Errorf("unsupported RCode type: %s", addr)
			}
		default:
			return nil, fmt.Errorf("DNS NameServer[%d] unsupport scheme: %s", index, u.Scheme)
		}
		if err != nil {
			return nil, fmt.Errorf("DNS NameServer[%d] format error: %s", index, err.Error())
		}
		parsed = append(parsed, nameServer{network: network, addr: addr})
	}
	return parsed, nil
}

// withScheme gives a bare address the engine's udp:// and "system" the system resolver.
func withScheme(server string) string {
	if server == "system" {
		return "system://"
	}
	ip, err := netip.ParseAddr(server)
	if err != nil {
		if strings.Contains(server, "://") {
			return server
		}
		return "udp://" + server
	}
	if ip.Is4() {
		return "udp://" + server
	}
	return "udp://[" + server + "]"
}

func hostWithDefaultPort(host string, defaultPort string) (string, error) {
	hostname, port, err := net.SplitHostPort(host)
	if err != nil {
		if !strings.Contains(err.Error(), "missing port in address") {
			return "", err
		}
		host = host + ":" + defaultPort
		if hostname, port, err = net.SplitHostPort(host); err != nil {
			return "", err
		}
	}
	return net.JoinHostPort(hostname, port), nil
}

func checkPolicy(policy *Policy) error {
	if policy == nil {
		return nil
	}
	for _, value := range policy.Values {
		servers, err := stringSlice(value)
		if err != nil {
			return err
		}
		if _, err := parseNameServers(servers); err != nil {
			return err
		}
	}
	return nil
}

// stringSlice reads a policy's value as the engine does: one text, or a list of anything
// printed with %v.
func stringSlice(value any) ([]string, error) {
	if value == nil {
		return nil, errors.New("value format error, must be string or array")
	}
	texts := make([]string, 0)
	switch reflect.TypeOf(value).Kind() {
	case reflect.Slice, reflect.Array:
		items := reflect.ValueOf(value)
		for i := 0; i < items.Len(); i++ {
			texts = append(texts, fmt.Sprintf("%v", items.Index(i)))
		}
	case reflect.String:
		texts = append(texts, fmt.Sprintf("%v", value))
	default:
		return nil, errors.New("value format error, must be string or array")
	}
	return texts, nil
}

func isPureIP(server nameServer) bool {
	if server.network == "system" {
		return true
	}
	host, _, err := net.SplitHostPort(server.addr)
	if err == nil && net.ParseIP(host) != nil {
		return true
	}
	u, err := url.Parse(server.addr)
	if err != nil || net.ParseIP(u.Host) != nil {
		return true
	}
	ip, _, err := net.SplitHostPort(u.Host)
	return err == nil && net.ParseIP(ip) != nil
}

func checkFakeIPRanges(cfg *RawDNS) error {
	if cfg.FakeIPRange != "" {
		prefix, err := netip.ParsePrefix(cfg.FakeIPRange)
		if err != nil {
			return err
		}
		if !prefix.Addr().Is4() {
			return errors.New("dns.fake-ip-range must be a IPv4 prefix")
		}
	}
	if cfg.FakeIPRange6 != "" {
		prefix, err := netip.ParsePrefix(cfg.FakeIPRange6)
		if err != nil {
			return err
		}
		if !prefix.Addr().Is6() {
			return errors.New("dns.fake-ip-range6 must be a IPv6 prefix")
		}
	}
	return nil
}

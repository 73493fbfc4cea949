// korvalen-yaml-json reads a mihomo YAML document on standard input through gopkg.in/yaml.v3,
// the library the engine itself reads it with, into the engine's own types, and writes it as
// JSON on standard output for the test engine:
//
//	korvalen-yaml-json config VERSION   a whole configuration, over the engine's defaults
//	korvalen-yaml-json provider         a proxy provider's file
//	korvalen-yaml-json rules            a rule provider's file
//
// The answer is one JSON object: {"value": …} or {"error": "<the engine's error text>"}. For a
// whole configuration it also holds "general", GET /configs as the configuration sets it up, and
// "dns_error", the engine's verdict on the dns section ("" when it takes it). The exit status is
// 0 either way; anything else means the helper itself failed.
package main

import (
	"encoding/json"
	"fmt"
	"io"
	"math"
	"os"
	"time"

	"gopkg.in/yaml.v3"

	"korvalen/yamljson/config"
)

// plain turns what yaml.v3 decodes into untyped values into values encoding/json can write:
// mappings with keys that are not all text get text keys, and floats JSON cannot hold become text.
func plain(value any) any {
	switch v := value.(type) {
	case map[string]any:
		for key, item := range v {
			v[key] = plain(item)
		}
		return v
	case map[any]any:
		converted := make(map[string]any, len(v))
		for key, item := range v {
			converted[fmt.Sprint(key)] = plain(item)
		}
		return converted
	case []any:
		for i, item := range v {
			v[i] = plain(item)
		}
		return v
	case []map[string]any:
		for _, item := range v {
			plain(item)
		}
		return v
	case map[string]map[string]any:
		for _, item := range v {
			plain(item)
		}
		return v
	case float64:
		if math.IsInf(v, 0) || math.IsNaN(v) {
			return fmt.Sprint(v)
		}
		return v
	case time.Time:
		return v.Format(time.RFC3339Nano)
	}
	return value
}

func answer(out any) {
	encoder := json.NewEncoder(os.Stdout)
	if err := encoder.Encode(out); err != nil {
		fmt.Fprintln(os.Stderr, "korvalen-yaml-json:", err)
		os.Exit(2)
	}
}

func main() {
	if len(os.Args) < 2 || (os.Args[1] != "config" && os.Args[1] != "provider" && os.Args[1] != "rules") {
		fmt.Fprintln(os.Stderr, "usage: korvalen-yaml-json config VERSION | provider | rules")
		os.Exit(2)
	}
	input, err := io.ReadAll(os.Stdin)
	if err != nil {
		fmt.Fprintln(os.Stderr, "korvalen-yaml-json:", err)
		os.Exit(2)
	}
	if os.Args[1] == "provider" {
		file := &config.ProviderFile{}
		if err := yaml.Unmarshal(input, file); err != nil {
			answer(map[string]string{"error": err.Error()})
			return
		}
		plain(file.Proxy)
		answer(map[string]any{"value": file})
		return
	}
	if os.Args[1] == "rules" {
		file := &config.RuleProviderFile{}
		if err := yaml.Unmarshal(input, file); err != nil {
			answer(map[string]string{"error": err.Error()})
			return
		}
		answer(map[string]any{"value": file})
		return
	}
	version := ""
	if len(os.Args) > 2 {
		version = os.Args[2]
	}
	raw := config.Defaults(version)
	if err := yaml.Unmarshal(input, raw); err != nil {
		answer(map[string]string{"error": err.Error()})
		return
	}
	plain(raw.Proxy)
	plain(raw.ProxyGroup)
	plain(raw.ProxyProvider)
	plain(raw.RuleProvider)
	plain(raw.Listeners)
	plain(raw.Hosts)
	// The engine forgets the IPv6 fake-IP range before it reads the DNS section when IPv6 is off.
	if !raw.IPv6 {
		raw.DNS.FakeIPRange6 = ""
	}
	answer(map[string]any{
		"value":     raw,
		"general":   config.ControllerGeneral(raw),
		"dns_error": config.CheckDNS(&raw.DNS),
	})
}

// yaml-v3-reader reads YAML documents with gopkg.in/yaml.v3, the library mihomo reads its
// configuration with, and prints what it makes of them, so that tests can hold the client's own
// reader against it.
//
// Input on standard input: a JSON array of texts. Output on standard output: a JSON array with,
// for each text, {"value": V} or {"error": "..."}, where V is the document decoded into
// interface{} (aliases and merge keys expanded by yaml.v3) in a typed form:
//
//	null, true/false, "string"       as in JSON
//	{"int": "-12"}                   integers of any size, in decimal
//	{"float": "1.5"}                 Go's shortest form ("+Inf", "-Inf", "NaN")
//	{"timestamp": "2001-12-14T..."}  times, RFC 3339
//	[...]                            sequences
//	{"map": [[key, value], ...]}     mappings, keys in the same typed form, in no set order
package main

import (
	"encoding/json"
	"fmt"
	"io"
	"os"
	"strconv"
	"time"

	"gopkg.in/yaml.v3"
)

func typed(value interface{}) (interface{}, error) {
	switch v := value.(type) {
	case nil, bool, string:
		return v, nil
	case int:
		return map[string]string{"int": strconv.FormatInt(int64(v), 10)}, nil
	case int64:
		return map[string]string{"int": strconv.FormatInt(v, 10)}, nil
	case uint64:
		return map[string]string{"int": strconv.FormatUint(v, 10)}, nil
	case float64:
		return map[string]string{"float": strconv.FormatFloat(v, 'g', -1, 64)}, nil
	case time.Time:
		return map[string]string{"timestamp": v.Format(time.RFC3339Nano)}, nil
	case []interface{}:
		items := make([]interface{}, 0, len(v))
		for _, item := range v {
			converted, err := typed(item)
			if err != nil {
				return nil, err
			}
			items = append(items, converted)
		}
		return items, nil
	case map[string]interface{}:
		pairs := make([][2]interface{}, 0, len(v))
		for key, item := range v {
			converted, err := typed(item)
			if err != nil {
				return nil, err
			}
			pairs = append(pairs, [2]interface{}{key, converted})
		}
		return map[string]interface{}{"map": pairs}, nil
	case map[interface{}]interface{}:
		pairs := make([][2]interface{}, 0, len(v))
		for key, item := range v {
			convertedKey, err := typed(key)
			if err != nil {
				return nil, err
			}
			converted, err := typed(item)
			if err != nil {
				return nil, err
			}
			pairs = append(pairs, [2]interface{}{convertedKey, converted})
		}
		return map[string]interface{}{"map": pairs}, nil
	}
	return nil, fmt.Errorf("unexpected Go type %T", value)
}

func read(text string) (result map[string]interface{}) {
	// yaml.v3 panics on a few documents it cannot decode into Go values (a mapping key inside a
	// merged mapping); that counts as a refusal.
	defer func() {
		if problem := recover(); problem != nil {
			result = map[string]interface{}{"error": fmt.Sprint(problem)}
		}
	}()
	var document interface{}
	if err := yaml.Unmarshal([]byte(text), &document); err != nil {
		return map[string]interface{}{"error": err.Error()}
	}
	value, err := typed(document)
	if err != nil {
		return map[string]interface{}{"error": err.Error()}
	}
	return map[string]interface{}{"value": value}
}

func main() {
	input, err := io.ReadAll(os.Stdin)
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(2)
	}
	var texts []string
	if err := json.Unmarshal(input, &texts); err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(2)
	}
	results := make([]interface{}, 0, len(texts))
	for _, text := range texts {
		results = append(results, read(text))
	}
	output, err := json.Marshal(results)
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(2)
	}
	os.Stdout.Write(output)
}

// Package sample exercises the Go builder.
package sample

import (
	"encoding/json"
	yaml "lib/go-yaml"
	"lib/go-yaml2"
	_ "embed/side"
	. "dot/imported"
)

type Config struct {
	Debug bool
	Name  string
}

type ID int

var cfg = Config{Name: "x"}

const limit, other int = 10, 20

var handler = func() { cfg.Debug = true }

func Load(data []byte) (out Config, err error) {
	err = json.Unmarshal(data, &out)
	yaml.Touch(limit)
	return out, err
}

func Count(items map[string]int) int {
	total := 0
	for k, v := range items {
		total += v
		_ = k
	}
	a, err := helper()
	b, err := helper()
	_ = a + b
	if err != nil {
		return Count(nil)
	}
	m := map[string]int{key: total}
	return m["a"] + ID(total).Int()
}

func (c *Config) Apply(xs []int) {
	inc := func() {
		c.Name = "y"
		total = 1
		json.Valid(nil)
	}
	var total int
	inc()
	switch v := any(xs).(type) {
	case int:
		_ = v
	}
}

func helper() (int, error) {
	var limit = limit * 2
	return limit, nil
}

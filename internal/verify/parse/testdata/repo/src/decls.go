package stack

import (
	"fmt"
	y "gopkg.in/yaml.v3"
	"gopkg.in/yaml.v3"
	"github.com/mattn/go-sqlite3"
	"k8s.io/client-go"
	"example.com/a/b/v2"
	"example.com/some-lib.v1"
	_ "embed"
	. "strings"
	"time"
)

const (
	A = iota
	B
	C
)

const X, Y = 1, 2

const Pair, Lone = 1

var Timeout = 5 * time.Second

var Greeting = "hi"

var Spaced = "a b"

const Str48 = "ssssssssssssssssssssssssssssssssssssssssssssss"

const Str49 = "sssssssssssssssssssssssssssssssssssssssssssssss"

const Sum48 = abcdefgh + abcdefgh + abcdefgh + abcdefgh + abcdefgh + abc

const Sum49 = abcdefgh + abcdefgh + abcdefgh + abcdefgh + abcdefgh + abcd

var s = Server{}

var p = &Server{}

var q = pkg.Server{}

var n = NewServer()

var typed Server

var a, b = X{}, Y{}

var c, d = pair()

var (
	g = Server{}
	h = *ptr
)

type S struct{ A int }

func TestNotInTestFile(t *testing.T) {
	const Inner = 1
	var local = Server{}
	type Local struct{}
	fmt.Println(Inner, local, y.Marshal)
}

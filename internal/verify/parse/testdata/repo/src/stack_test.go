package stack

import (
	"testing"
	tt "testing"
)

func TestParse(t *testing.T) {
	s := &Stack[int]{}
	s.Push(1)
	check(t)
}

func TestMain(m *testing.M) {}

func Testing(t *testing.T) {}

func BenchmarkParse(b *testing.B) {}

func ExampleParse() {}

func FuzzDecode(f *testing.F) { f.Fuzz(decode) }

func TestSpaces(t * testing . T) {}

func TestTwo(a, b *testing.T) {}

func TestGeneric[T any](t *testing.T) {}

func TestErr(t *testing.T) error { return nil }

func FuzzWrong(t *testing.T) {}

func (s *Stack[T]) TestMethod(t *testing.T) {}

func TestEmptyResult(t *tt.T) () {}

func Test(t *testing.T) {}

func TestÉcole(t *testing.T) {}

func Testécole(t *testing.T) {}

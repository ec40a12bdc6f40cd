package stack

import "fmt"

// Stack holds items.
// It grows on demand.
type Stack[T any] struct{ items []T }

// Push adds one item.
func (s *Stack[T]) Push(v T) {
	s.items = append(s.items, v)
	s.log().Flush()
	fmt.Println(len(s.items))
}

func split(a, b int) (n int, err error) {
	helper := func() { check(a) }
	helper()
	return a + b, nil
}

package todo_test

import (
	"testing"

	"example.com/todo/todo"
)

func Todo() string { return "external" }

func TestString(t *testing.T) {
	if todo.New("a").String() == Todo() {
		t.Fatal("unexpected")
	}
}

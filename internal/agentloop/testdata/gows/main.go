package main

import (
	"fmt"

	"example.com/todo/todo"
)

func main() {
	fmt.Println(todo.New("first"))
}

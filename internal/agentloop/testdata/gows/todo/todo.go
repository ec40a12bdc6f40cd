package todo

import "fmt"

const maxItems = 10

var defaultTitle = "untitled"

var _ = maxItems

// Todo is one item of the list.
type Todo struct {
	Title string
	Done  bool
}

func init() {}

// New makes an open item; an empty title gets the default one.
func New(title string) Todo {
	if title == "" {
		title = defaultTitle
	}
	return Todo{Title: title}
}

func (t Todo) String() string {
	return fmt.Sprintf("[%v] %s", t.Done, t.Title)
}

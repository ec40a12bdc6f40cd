package usage

type Item struct{ Name string }

func load() (*Item, error) { return nil, nil }

func save(it *Item) error { return nil }

func Read() string {
	v, err := load()
	if err != nil {
		return ""
	}
	return v.Name
}

func Ignore(it *Item) {
	_ = save(it)
	w, _ := load()
	use(w)
}

package store

type Store struct{ items map[string]int }

type Handler func(w Writer)

type ID int

// Put stores vals under key. It returns the count.
func (s *Store) Put(key string, vals ...int) (n int, err error) {
	return len(vals), nil
}

func skip(int, string) {}

func (*Store) Get() *Store { return nil }

// Find looks a value up.
func Find(m map[string][]int, h Handler, id ID, at [4]byte) (*Store, error) {
	return nil, nil
}

func Lookup(s *Store) *Store {
	if s == nil {
		return nil
	}
	return s
}

func Never(c *Store) *Store {
	return c
}

func OnlyErr() error { return nil }

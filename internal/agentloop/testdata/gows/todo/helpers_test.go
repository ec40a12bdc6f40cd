package todo

func newFixture() Todo { return New("fixture") }

package todo

import "testing"

func TestNew(t *testing.T) {
	if got := newFixture().Title; got != "fixture" {
		t.Fatalf("title %q", got)
	}
}

package stack

import . "testing"

func TestDot(t *T) { run() }

func TestQualified(t *testing.T) {}

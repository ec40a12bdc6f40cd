package server

// Sum adds.
func Sum(a int, b int) int {
	return a + b
}

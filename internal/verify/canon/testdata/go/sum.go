package p

// Sum adds the small values below the limit.
func Sum(xs []int, limit int) int {
	total := 0
	for i := 0; i < len(xs) && i < limit; i++ {
		if xs[i] < 0x10 {
			total += xs[i]
		}
	}
	return total
}

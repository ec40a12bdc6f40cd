package p

func Sum(xs []int, limit int) int {
	total := 0
	for i := 0; i < len(xs) && i < limit; i += 2 {
		if xs[i] < 0x10 {
			total += xs[i]
		}
	}
	return total
}

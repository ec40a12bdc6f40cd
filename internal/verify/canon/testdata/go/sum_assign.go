package p

func Sum(xs []int, limit int) int {
	s := 0
	for j := 0; j < len(xs) && j < limit; j = 1 + j {
		if xs[j] < 0b10000 {
			s += xs[j]
		}
	}
	return s
}

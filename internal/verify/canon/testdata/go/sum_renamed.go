package p

func Sum(xs []int, limit int) int {
	/* running result */
	acc := 0

	for k := 0; k < len(xs) && k < limit; k += 1 { // walk the prefix
		if xs[k] < 16 {
			acc += xs[k]
		}
	}

	return acc
}

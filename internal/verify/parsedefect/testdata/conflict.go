package conflict

func Merge(a int) int {
<<<<<<< HEAD
	return a + 1
=======
	return a + 2
>>>>>>> feature
}

func Clean() int {
	return 1
}

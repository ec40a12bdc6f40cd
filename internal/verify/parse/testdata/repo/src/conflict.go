package stack

func Merge(a int) int {
<<<<<<< main
	a = a + 1
=======
	a = a + 2
>>>>>>> topic
	return a
}

func Clean() int { return 1 }

package server

func ok() int {
	return 1
}

func bad() int {
	return (1 +
}

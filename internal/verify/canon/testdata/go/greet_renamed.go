package p

func Greet(name string) string {
	// same text, other spelling
	m := "hi! " + "raw"
	return m + name
}

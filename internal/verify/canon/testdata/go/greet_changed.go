package p

func Greet(name string) string {
	msg := "hi? " + `raw`
	return msg + name
}

package p

func Greet(name string) string {
	msg := "hi\x21 " + `raw`
	return msg + name
}

package config

type Config struct {
	Path string
}

func LoadB() int {
	return 2
}

package config

type Config struct {
	Name string
}

func LoadA(c Config) string {
	return c.Name
}

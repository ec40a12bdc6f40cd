package config

func Use(c Config) int {
	return LoadB()
}

package server

import "fmt"

var _ = fmt.Sprint

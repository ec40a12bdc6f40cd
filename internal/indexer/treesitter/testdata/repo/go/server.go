package server

import (
	"context"
	"net/http"
)

// Server serves requests.
type Server struct{ mux *http.ServeMux }

// Handler answers one path.
type Handler interface{ Serve() }

type (
	First  int
	Second string
)

// Start runs the server.
//
// It blocks.
func (s *Server) Start(ctx context.Context) error {
	for i := 0; i < 3; i++ {
		if i > 0 && ctx != nil {
			run(i)
		}
	}
	return nil
}

func (o *Other) Stop() {}

func pick(n int) int {
	if n == 1 {
		return 1
	} else if n == 2 {
		return 2
	} else if n == 3 {
		return 3
	}
	switch n {
	case 4:
	case 5:
	case 6:
	default:
	}
	return 0
}

// Detached by a blank line.

func empty() {}

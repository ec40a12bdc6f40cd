package server

// Server serves requests.
type Server struct {
	Addr string
}

// Start starts listening.
func (s *Server) Start() error {
	return nil
}

package main

import "example.com/app/server"

// Run starts the server.
func Run(srv *server.Server) error {
	return srv.Start()
}

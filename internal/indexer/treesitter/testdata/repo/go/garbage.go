package server

)))) ((((

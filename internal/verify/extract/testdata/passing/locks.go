package store

import (
	"sort"
	"sync"
	"sync/atomic"
)

var hits int64
var cfg Config

type Store struct {
	mu    sync.RWMutex
	items []int
	count int
	n     int
}

func (s *Store) Add(x int) {
	s.mu.Lock()
	defer s.mu.Unlock()
	s.items = append(s.items, x)
	s.count++
}

func (s *Store) Mixed(v int) {
	s.n = v
	s.mu.Lock()
	s.n = v + 1
	s.count = v
	s.mu.Unlock()
	s.items = nil
}

func (s *Store) EarlyUnlock(c bool) {
	s.mu.Lock()
	if c {
		s.mu.Unlock()
		return
	}
	s.n = 1
}

func (s *Store) Nested(c bool) {
	s.mu.RLock()
	if c {
		for i := 0; i < 3; i++ {
			s.count = i
		}
	}
	s.mu.RUnlock()
}

func (s Store) ByValue(v int) {
	s.n = v
}

func Fill(dst []int, src []int, p *Point) {
	copy(dst, src)
	sort.Ints(src)
	p.X = 1
}

func Spawn(ch chan int, v int) {
	go worker(v)
	ch <- v
	<-ch
	atomic.AddInt64(&hits, 1)
	done := make(chan int)
	buf := make([]int, v)
	var p *Point
	x := &Config{}
	_, _, _, _ = done, buf, p, x
}

func Configure(d bool) {
	cfg.Debug = d
	if cfg.Timeout > 0 {
		hits = 0
	}
}

func Shadow(x int) int {
	x := 1
	f := func() int { return x }
	return f()
}

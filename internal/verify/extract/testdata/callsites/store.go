package store

func (s *Store) Put(key string, vals []int) error {
	if key == "" {
		return errEmpty
	}
	v, err := s.db.Get(key)
	if err != nil {
		return err
	}
	for i := 0; i < len(vals); i++ {
		s.write(key, vals[i], v)
	}
	defer s.mu.Unlock()
	go notify(s.ch, key)
	return nil
}

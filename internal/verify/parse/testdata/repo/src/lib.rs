struct Wrapper;

impl Wrapper {
    fn get(&self) -> i32 {
        let v = vec![1];
        v.iter().map(f);
        mod_a::compute();
        log::warn!("x");
        0
    }
}

use std::sync::{Arc, Mutex};
use std::thread;

struct Shared {
    count: u64,
    items: Vec<u64>,
}

impl Shared {
    fn bump(&mut self, by: u64) {
        self.count += by;
        self.items.push(by);
    }

    fn locked_bump(&mut self) {
        let _g = self.lock.lock().unwrap();
        self.count += 1;
    }
}

fn spawn_workers(data: Arc<Mutex<Vec<u64>>>, v: u64) {
    let m = data.lock().unwrap();
    let handle = thread::spawn(move || v);
    let (tx, rx) = std::sync::mpsc::channel();
}

fn keep(p: Vec<u64>) -> Box<Vec<u64>> {
    Box::new(p)
}

fn extend_all(dst: &mut Vec<u64>, src: &[u64]) {
    dst.extend_from_slice(src);
}

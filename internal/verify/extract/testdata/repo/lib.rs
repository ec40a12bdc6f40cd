use std::collections::HashMap;
use std::sync::{Arc, Mutex};
use std::cell::RefCell;

pub struct Store {
    items: Vec<u8>,
}

impl Store {
    /// Gets a value. Returns none when absent.
    fn get(&self, key: &str) -> Option<&String> {
        None
    }

    fn push(&mut self, items: &mut Vec<u8>) {
        self.items.append(items);
    }

    fn by_box(self: Box<Self>) {}
}

fn locked(m: &Mutex<State>, c: Arc<RefCell<T>>, d: Arc<Config>, b: Box<dyn Fn()>) {}

fn generic<T: Clone>(x: T, y: &T) {}

fn pair((a, b): (i32, i32)) -> i32 {
    a + b
}

fn raw(p: *mut u8, x: Option<Vec<String>>, h: HashMap<String, u32>) {}

fn io() -> io::Result<()> {
    Ok(())
}

fn fmt_only() -> fmt::Result {
    Ok(())
}

fn parse_it() -> ParseResult<T> {
    todo!()
}

async fn later() {}

unsafe extern "C" fn printf(fmt: *const c_char, ...) {}

fn pick(x: i32) -> i32 {
    if x > 0 {
        x
    } else if x < 0 {
        -x
    } else {
        0
    }
}

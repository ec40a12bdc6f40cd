use std::sync::{Arc, Mutex};

pub struct Config {
    pub name: String,
}

pub fn rename(cfg: Arc<Mutex<Config>>) {
    let guard = cfg.lock();
    drop(guard);
}

fn get() -> Option<i32> {
    None
}

fn run() -> Result<i32, String> {
    Ok(1)
}

fn use_it() -> Result<i32, String> {
    if let Some(v) = get() {
        println!("{}", v);
    }
    let n = match run() {
        Ok(n) => n,
        Err(_) => 0,
    };
    let x = run()?;
    Ok(x + n)
}

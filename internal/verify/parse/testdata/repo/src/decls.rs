use std::io::{self, Read as R};
use super::*;
use crate::a::b;
use std::collections::HashMap;

const N: usize = 4;
static GREETING: &str = "hello";

trait Greeter {
    fn greet(&self) -> String {
        String::from("hi")
    }
    fn name(&self) -> String;
}

type Map = HashMap<String, i32>;

enum Kind {
    A,
    B,
}

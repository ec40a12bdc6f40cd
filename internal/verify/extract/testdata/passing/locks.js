let cache = null;
let total = 0;

function store(a) {
  cache = a;
}

class Box {
  put(a) {
    this.items = a;
  }
  later(a) {
    setTimeout(() => {
      this.items = a;
    }, 10);
  }
  count() {
    return this.count;
  }
}

function push(a) {
  a.push(1);
}

function rebind(a) {
  a = [];
}

function alias(a) {
  const b = a;
  return 1;
}

function callIt(cb) {
  cb(1);
}

async function load(u) {
  const r = await fetch(u);
  const data = await r.json();
  console.log(total);
  return new Promise((resolve) => resolve(data));
}

function locals(a) {
  const m = new Map();
  const {x} = a;
  return a || m;
}

function atomics(buf) {
  Atomics.add(buf, 0, 1);
  const w = new Worker("w.js");
}

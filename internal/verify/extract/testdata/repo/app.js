/** Returns the sum. Ignores NaN. */
function sum(a, b = 1, c) {
  return a + b + c;
}

async function load() {}

class Items {
  all() {
    return this.items;
  }
  self() {
    return this;
  }
  nested() {
    const f = () => this.items;
    return f();
  }
}

function indexOfIt(items, x) {
  if (!x) return -1;
  return items.filter(Boolean).length;
}

function pos(items, x) {
  return items.indexOf(x);
}

function cached(cache, k) {
  return cache.get(k);
}

function twice(a) {
  if (a) return a.b();
  return a.b();
}

function orNull(x) {
  return x ?? null;
}

/**
 * @param {string=} [name=bob] who
 * @param {Object} opts.verbose flag
 */
function greet(name) {
  return name;
}

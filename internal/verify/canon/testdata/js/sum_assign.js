function sum(xs, limit) {
  const t = "sum\u0021";
  let s = 0;
  for (let j = 0; j < xs.length && j < limit; j = j + 1) {
    if (xs[j] < 0b10000) {
      s += xs[j];
    }
  }
  return [t, s];
}

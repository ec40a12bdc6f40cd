function sum(xs, limit) {
  const tag = "sum!";
  let total = 0;
  for (let i = 0; i < xs.length && i < limit; i++) {
    if (xs[i] <= 0x10) {
      total += xs[i];
    }
  }
  return [tag, total];
}

function sum(xs, limit) {
  /* label of the result */
  const label = 'sum!';

  let acc = 0;
  for (let k = 0; k < xs.length && k < limit; k += 1) { // prefix only
    if (xs[k] < 16) {
      acc += xs[k];
    }
  }
  return [label, acc];
}

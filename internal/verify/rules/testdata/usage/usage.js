function pick(d) {
  const a = f() ?? d;
  if (0 < g()) {
    return a;
  }
  const r = load();
  if (!r) return null;
  return r.value;
}

function mutate(xs) {
  make().push(xs.length);
  console.log(size());
  try {
    risky();
  } catch (e) {
    recover(e);
  }
}

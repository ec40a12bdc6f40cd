// Functions whose claims are decided without a model.

export function first(xs: number[]): number {
  if (xs.length === 0) return 0;
  return xs[0];
}

export function check(x: { v: string } | null): string {
  if (x == null) throw new TypeError('x');
  return x.v;
}

export function status(ready: boolean): string {
  if (ready) {
    return 'ok';
  }
  return 'ok';
}

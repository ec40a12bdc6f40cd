export function opt(x?: string, ...rest: number[]): string | null {
  return null;
}

interface Opts { a: number; b: number }

export function destruct({ a, b }: Opts) {
  return a + b;
}

export function withThis(this: Foo, m: Map<string, User[]>, r: Record<string, number | undefined>) {}

export async function later(p: Promise<User | null>, flag: boolean, ro: readonly string[]): Promise<User | null> {
  return p;
}

/** Counts. */
export function count(x, y): number {
  return 1;
}

/** Counts again. */
export function countTyped(x: number): number {
  if (x) { return 1; }
  return 2;
}

export const arrow = x => x.length;

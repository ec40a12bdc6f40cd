import { h } from "./h";
import { h as again } from "./h";

/** Renders the page. */
export default function Page() {
  return <div />;
}

function helper(a, b) {
  return a ?? b;
}

export const LIMIT = 10;

// The button.
export const Button = () => <button />;

const make = function (x, y) {
  return x + y;
};

function outer() {
  const inner = function (p, q) {};
  return inner;
}

class Counter {
  get value() { return 1; }
  set value(v) {}
  async *items() {}
  helper() {}
}

abstract class Base {
  run() {}
}

export default class {}

export type Id = string;
export interface Named { name: string }

export { helper };
export { make as build } from "./other";

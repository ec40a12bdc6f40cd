import Y, { a as b } from './m';
import * as NS from "ns";
import type { Props } from "./types";
import { type T, v } from "tv";
import "./side-effect";
import { Button, Icons } from "./ui";

const x = 1;
let i = 0;
const obj = { method() {} };

export const f = () => x;

function g() {}

function h(p: Props, q = NS.z): T {
  new Y();
  b();
  g();
  obj.method();
  i = 1;
  i += 1;
  i++;
  [i] = [2];
  console.log(window);
  for (let i = 0; i < 3; i++) {
    later();
  }
  const local: Props = p;
  function later() {}
  {
    const g = 2;
    i = g;
  }
  [1].map((n) => n + q + x);
  return v;
}

export function View({ title }: Props) {
  return (
    <div>
      <Button label={title} />
      <Icons.Star />
    </div>
  );
}

export class Widget {
  size = x;
  render() {
    return g();
  }
}

export default {
  method() {
    return x;
  },
};

[1].forEach(() => x);

import { total, format as fmt } from "./cart";
import Cart from './cart';
import * as ns from 'x';
import './side-effect';
import React, { useState as useS } from 'react';
import type { Item } from "./types";

export const LIMIT = 3 * 60 * 1000;
let counter = 1;
var legacy = 2;
const N = 5 as const;
const T = `plain`;
const TI = `a ${LIMIT}`;
const ARR = [1];
const { d } = obj;
export const store = new Store();
const nsStore = new ns.Store();
var first = new A(), second = 1;
export default new Store();

describe("Cart", () => {
  describe('totals', function () {
    it("sums lines", () => {
      expect(total([1, 2])).toBe(3);
      it("nested", () => {});
    });
    it.each([[1]])("each %s", (n) => fmt(n));
  });
  describe.skip("skipped", () => {
    test("inherits skip", () => {});
  });
  fit('focused', () => {});
  test.only.each(table)("focused each", (row) => check(row));
  test(`interp ${x}`, () => {});
  describe(title, () => {
    it('inside dynamic', () => {});
  });
  describe("no body", it("lost", () => {}));
  it('it\'s quoted', () => {});
  it("  padded  ", () => {});
  test.todo("later");
  xit("disabled", () => {});
});

interface Line {
  qty: number;
}
type Id = string;
enum Color { Red, Green }

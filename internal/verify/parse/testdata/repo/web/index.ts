export { a, b as c } from './m';
export * from './all';
export * as ns from './named';
export { x };
export const y = 1;
export default y;
namespace Inner {
  export { z } from './z';
}
import { only } from "./only";

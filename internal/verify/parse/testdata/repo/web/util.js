// Adds two numbers.
function add(a, b = 2) {
  return sum(a, b);
}
module.exports = { add };

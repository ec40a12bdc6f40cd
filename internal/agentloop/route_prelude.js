// The route prelude: runs first in every fresh route function context. It fixes the clock,
// removes nondeterministic and unbounded built-ins, counts what the large-result built-ins would
// build before they build it, and installs console, the context builder and the type-of helper.
(function () {
  'use strict';
  const LIMIT = __LIMIT__;
  const LOG_LINES = __LOG_LINES__;
  const LOG_CHARS = __LOG_CHARS__;

  const g = globalThis;
  const apply = Reflect.apply;
  const construct = Reflect.construct;
  const defineProperty = Object.defineProperty;
  const getPrototypeOf = Object.getPrototypeOf;
  const freeze = Object.freeze;
  const isFrozen = Object.isFrozen;
  const objectValues = Object.values;
  const ObjectCtor = Object;
  const StringCtor = String;
  const isArray = Array.isArray;
  const jsonParse = JSON.parse;
  const jsonStringify = JSON.stringify;
  const truncate = Math.trunc;
  const NativeArray = Array;
  const NativeDate = Date;
  const RangeErrorCtor = RangeError;
  const TypeErrorCtor = TypeError;
  const ErrorCtor = Error;

  function lock(obj, name, value) {
    defineProperty(obj, name, {value, writable: false, configurable: false, enumerable: false});
  }
  function replaceMethod(obj, name, fn) {
    defineProperty(fn, 'name', {value: name, configurable: true});
    defineProperty(obj, name, {value: fn, writable: true, configurable: true, enumerable: false});
  }
  function tooMany(op, count) {
    return new RangeErrorCtor(op + ' over ' + count + ' elements exceeds the route function limit of ' + LIMIT);
  }
  function tooLong(op, count) {
    return new RangeErrorCtor(op + ' would build ' + count + ' characters, over the route function limit of ' + LIMIT);
  }
  function str(v) {
    if (typeof v === 'symbol') throw new TypeErrorCtor('Cannot convert a Symbol value to a string');
    return StringCtor(v);
  }
  function refusing(name) {
    const f = function () {
      throw new TypeErrorCtor(name + ' is unavailable in a route function');
    };
    defineProperty(f, 'name', {value: name, configurable: true});
    return f;
  }
  function arrayLength(op, v) {
    if (v === null || v === undefined) return 0;
    if (isArray(v)) return v.length;
    let o = ObjectCtor(v);
    while (o !== null) {
      const d = Reflect.getOwnPropertyDescriptor(o, 'length');
      if (d) {
        if (d.get || d.set) throw new TypeErrorCtor(op + ' cannot use an array-like whose length is a getter in a route function');
        const val = d.value;
        if ((typeof val === 'object' && val !== null) || typeof val === 'function') {
          throw new TypeErrorCtor(op + ' needs an array-like whose length is a number');
        }
        const n = +val;
        return n > 0 ? n : 0;
      }
      o = getPrototypeOf(o);
    }
    return 0;
  }
  function checkLength(op, v) {
    const n = arrayLength(op, v);
    if (n > LIMIT) throw tooMany(op, n);
    return n;
  }

  // 1. Determinism: no random numbers, a clock fixed at the epoch.
  lock(Math, 'random', function random() {
    throw new ErrorCtor('Math.random is unavailable in a route function: routes must be deterministic');
  });
  const FixedDate = function Date(...args) {
    if (new.target === undefined) return apply(NativeDate.prototype.toString, new NativeDate(0), []);
    if (args.length === 0) return construct(NativeDate, [0], new.target);
    return construct(NativeDate, args, new.target);
  };
  FixedDate.prototype = NativeDate.prototype;
  lock(FixedDate, 'now', function now() { return 0; });
  FixedDate.parse = NativeDate.parse;
  FixedDate.UTC = NativeDate.UTC;
  defineProperty(NativeDate.prototype, 'constructor', {value: FixedDate, writable: true, configurable: true, enumerable: false});
  lock(g, 'Date', FixedDate);

  // 2. Refused built-ins.
  for (const name of ['Proxy', 'ArrayBuffer', 'SharedArrayBuffer', 'DataView', 'Int8Array', 'Uint8Array',
    'Uint8ClampedArray', 'Int16Array', 'Uint16Array', 'Int32Array', 'Uint32Array', 'Float32Array',
    'Float64Array', 'BigInt64Array', 'BigUint64Array', 'BigInt', 'eval', 'WebAssembly', 'Atomics']) {
    if (name in g) lock(g, name, refusing(name));
  }

  // 3. No code from strings.
  const fnProtos = [
    [getPrototypeOf(function () {}), 'Function'],
    [getPrototypeOf(async function () {}), 'AsyncFunction'],
    [getPrototypeOf(function* () {}), 'GeneratorFunction'],
    [getPrototypeOf(async function* () {}), 'AsyncGeneratorFunction'],
  ];
  for (const [proto, name] of fnProtos) {
    const r = refusing(name);
    r.prototype = proto;
    lock(proto, 'constructor', r);
    if (name === 'Function') lock(g, 'Function', r);
  }

  // 4. Strings.
  const S = StringCtor.prototype;
  const nRepeat = S.repeat, nPadStart = S.padStart, nPadEnd = S.padEnd, nConcat = S.concat;
  replaceMethod(S, 'repeat', function (count) {
    if (this === null || this === undefined) return apply(nRepeat, this, [count]);
    const s = str(this);
    const n = truncate(+count) || 0;
    if (s.length * n > LIMIT) throw tooLong('String.prototype.repeat', s.length * n);
    return apply(nRepeat, s, [count]);
  });
  for (const [name, native] of [['padStart', nPadStart], ['padEnd', nPadEnd]]) {
    replaceMethod(S, name, function (target, fill) {
      if (this === null || this === undefined) return apply(native, this, [target, fill]);
      if (+target > LIMIT) throw tooLong('String.prototype.' + name, +target);
      return fill === undefined ? apply(native, this, [target]) : apply(native, this, [target, str(fill)]);
    });
  }
  replaceMethod(S, 'concat', function (...args) {
    if (this === null || this === undefined) return apply(nConcat, this, args);
    const self = str(this);
    let total = self.length;
    const parts = [];
    for (let i = 0; i < args.length; i++) {
      const p = str(args[i]);
      total += p.length;
      if (total > LIMIT) throw tooLong('String.prototype.concat', total);
      defineProperty(parts, i, {value: p, writable: true, enumerable: true, configurable: true});
    }
    return apply(nConcat, self, parts);
  });

  // 6. Array walks: the receiver's length is checked first.
  const A = NativeArray.prototype;
  for (const name of ['copyWithin', 'entries', 'every', 'fill', 'filter', 'find', 'findIndex', 'findLast',
    'findLastIndex', 'forEach', 'includes', 'indexOf', 'keys', 'lastIndexOf', 'map', 'reduce', 'reduceRight',
    'reverse', 'shift', 'slice', 'some', 'sort', 'splice', 'toReversed', 'toSorted', 'toSpliced', 'unshift',
    'with', 'values', 'flatMap', 'flat']) {
    const native = A[name];
    if (typeof native !== 'function') continue;
    replaceMethod(A, name, function (...args) {
      checkLength('Array.prototype.' + name, this);
      return apply(native, this, args);
    });
  }
  defineProperty(A, Symbol.iterator, {value: A.values, writable: true, configurable: true, enumerable: false});

  // 7. Joining.
  const nJoin = A.join;
  const joining = [];
  for (const name of ['join', 'toLocaleString']) {
    replaceMethod(A, name, function (sep) {
      if (joining.indexOf(this) >= 0) return '';
      const n = checkLength('Array.prototype.' + name, this);
      const s = name === 'join' ? (sep === undefined ? ',' : str(sep)) : ',';
      let count = n > 0 ? (n - 1) * s.length : 0;
      if (count > LIMIT) throw tooLong('Array.prototype.' + name, count);
      joining.push(this);
      try {
        const parts = new NativeArray(n);
        for (let i = 0; i < n; i++) {
          const v = this[i];
          let r = '';
          if (v !== undefined && v !== null) r = name === 'join' ? str(v) : str(v.toLocaleString());
          count += r.length;
          if (count > LIMIT) throw tooLong('Array.prototype.' + name, count);
          parts[i] = r;
        }
        return apply(nJoin, parts, [s]);
      } finally {
        joining.pop();
      }
    });
  }
  A.toString = function toString() { return apply(A.join, this, []); };

  // 11. The array constructor.
  const GuardedArray = function Array(...args) {
    if (args.length === 1 && typeof args[0] === 'number' && args[0] > LIMIT) {
      throw tooMany('Array(' + args[0] + ')', args[0]);
    }
    return construct(NativeArray, args, new.target || NativeArray);
  };
  GuardedArray.prototype = A;
  Object.setPrototypeOf(GuardedArray, NativeArray);
  const nFrom = NativeArray.from;
  lock(GuardedArray, 'from', function from(items, mapFn, thisArg) {
    if (items === null || items === undefined) return apply(nFrom, NativeArray, [items]);
    if (mapFn !== undefined && typeof mapFn !== 'function') throw new TypeErrorCtor('Array.from: mapFn is not a function');
    checkLength('Array.from', items);
    return mapFn === undefined ? apply(nFrom, NativeArray, [items]) : apply(nFrom, NativeArray, [items, mapFn, thisArg]);
  });
  defineProperty(A, 'constructor', {value: GuardedArray, writable: true, configurable: true, enumerable: false});
  g.Array = GuardedArray;

  // 12. Argument lists.
  const nApply = Function.prototype.apply;
  replaceMethod(getPrototypeOf(function () {}), 'apply', function (thisArg, list) {
    checkLength('Function.prototype.apply', list);
    return apply(nApply, this, [thisArg, list]);
  });
  lock(Reflect, 'apply', function apply_(fn, thisArg, list) {
    checkLength('Reflect.apply', list);
    return apply(fn, thisArg, list);
  });
  lock(Reflect, 'construct', function construct_(target, list, newTarget) {
    checkLength('Reflect.construct', list);
    return arguments.length > 2 ? construct(target, list, newTarget) : construct(target, list);
  });

  // 13. JSON.stringify.
  const guardedStringify = function stringify(value, replacer, space) {
    if (isArray(replacer)) {
      throw new TypeErrorCtor('JSON.stringify with a list of keys is unavailable in a route function: pass a replacer function');
    }
    const user = typeof replacer === 'function' ? replacer : null;
    return jsonStringify(value, function (key, v) {
      const r = user ? apply(user, this, [key, v]) : v;
      if (isArray(r)) checkLength('JSON.stringify', r);
      return r;
    }, space);
  };
  replaceMethod(JSON, 'stringify', guardedStringify);

  // 14. Console.
  const record = g.__tessivaneConsoleRecord;
  delete g.__tessivaneConsoleRecord;
  let logged = 0;
  const log = function log(...args) {
    if (logged >= LOG_LINES) return;
    let text = '';
    for (let i = 0; i < args.length && text.length <= LOG_CHARS; i++) {
      const v = args[i];
      let r;
      try {
        if (typeof v === 'object' && v !== null) {
          let j;
          try { j = guardedStringify(v); } catch (e) { j = undefined; if (isArray(v)) r = 'Array(' + v.length + ')'; }
          if (r === undefined) r = typeof j === 'string' ? j : str(v);
        } else {
          r = str(v);
        }
      } catch (e) {
        r = '[unprintable value]';
      }
      text += (i > 0 ? ' ' : '') + r;
    }
    logged++;
    if (typeof record === 'function') record(text);
  };
  const consoleObj = {log, info: log, warn: log, error: log, debug: log};
  freeze(consoleObj);
  lock(g, 'console', consoleObj);

  // 15. The context builder: parse, then freeze deeply without recursion.
  lock(g, '__tessivaneRouteContext', function (text) {
    const root = jsonParse(text);
    const work = [root];
    while (work.length > 0) {
      const o = work.pop();
      if (o === null || typeof o !== 'object' || isFrozen(o)) continue;
      freeze(o);
      const vals = objectValues(o);
      for (let i = 0; i < vals.length; i++) work.push(vals[i]);
    }
    return root;
  });

  // 16. Type names.
  lock(g, '__tessivaneTypeOf', function (v) { return typeof v; });
})();

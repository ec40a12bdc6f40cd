// The route function worker: a long-lived Node process that the program starts and supervises.
// It reads one JSON request per line on standard input and answers with one JSON line on
// standard output:
//   {"id":N,"op":"compile","source":S}
//     -> {"id":N,"ok":true,"code":C,"error":E,"shape":E,"regexps":[{pattern,flags}],"bigint":D,
//         "compile":E}   (each of error/shape/bigint/compile empty when there is no problem)
//   {"id":N,"op":"eval","code":C,"key":K,"context":J,"budget_ms":B}
//     -> {"id":N,"ok":true,"kind":"value"|"timeout"|"stack"|"threw"|"notfn"|"badreturn"|"error",
//         "result":bool,"text":T,"logs":[...],"elapsed_ms":M}
// Every evaluation runs in a fresh context with code generation from strings disabled, under the
// given time budget.
'use strict';

const vm = require('vm');
const readline = require('readline');

const LIMIT = 1048576;
const LOG_LINES = 20;
const LOG_CHARS = 800;
const MAX_REQUEST = 4 * 1024 * 1024;

let esbuild = null;
let acorn = null;

function write(obj) {
  process.stdout.write(JSON.stringify(obj) + '\n');
}

// ---- compiling ----

function transformError(source, err) {
  const msg = err.text || String(err);
  const loc = err.location;
  if (!loc) return 'route function: ' + msg;
  const authorLines = source.split('\n').length;
  if (loc.line > authorLines) return 'route function: ' + msg + ' (at the end of the source)';
  const column = loc.line === 1 ? Math.max(loc.column, 1) : loc.column + 1;
  return 'route function: ' + msg + ' (line ' + loc.line + ', column ' + column + ')';
}

function isSupportDeclaration(stmt) {
  if (stmt.type !== 'VariableDeclaration') return false;
  return stmt.declarations.every(
      (d) => d.id.type === 'Identifier' && d.id.name.length >= 2 && d.id.name.startsWith('__'));
}

function checkShape(program) {
  const body = program.body;
  if (body.length === 0) return 'route function must be a function `(ctx) => boolean`';
  for (let i = 0; i < body.length - 1; i++) {
    if (!isSupportDeclaration(body[i])) return 'route function must be a single function `(ctx) => boolean`';
  }
  const last = body[body.length - 1];
  if (last.type !== 'ExpressionStatement') return 'route function must be a function `(ctx) => boolean`';
  let fn = last.expression;
  while (fn.type === 'ParenthesizedExpression') fn = fn.expression;
  if (fn.type !== 'FunctionExpression' && fn.type !== 'ArrowFunctionExpression') {
    return 'route function must be a function `(ctx) => boolean`';
  }
  if (fn.async) return 'route function must not be async: it must return true or false, not a promise';
  if (fn.generator) return 'route function must not be a generator: it must return true or false';
  if (fn.params.length > 1) {
    return 'route function takes at most one parameter (ctx); it declares ' + fn.params.length;
  }
  return '';
}

// Every node of the tree, depth first in source order, with an explicit stack.
function walk(root, visit) {
  const stack = [root];
  const seen = new Set();
  while (stack.length > 0) {
    const node = stack.pop();
    if (!node || typeof node !== 'object' || seen.has(node)) continue;
    seen.add(node);
    if (typeof node.type === 'string') visit(node);
    const children = [];
    for (const key of Object.keys(node)) {
      const v = node[key];
      if (Array.isArray(v)) {
        for (const x of v) children.push(x);
      } else if (v && typeof v === 'object') {
        children.push(v);
      }
    }
    for (let i = children.length - 1; i >= 0; i--) stack.push(children[i]);
  }
}

function isStringLiteral(n) {
  return n && n.type === 'Literal' && typeof n.value === 'string';
}

function compile(source) {
  const out = {ok: true, code: '', error: '', shape: '', regexps: [], bigint: '', compile: ''};
  if (!esbuild) esbuild = require('esbuild');
  if (!acorn) acorn = require('acorn');
  let code;
  try {
    // BigInt literals stay literals, so that the check below can name them as written.
    code = esbuild.transformSync('(' + source + '\n)', {loader: 'ts', target: 'es2017', supported: {bigint: true}, sourcefile: 'route.ts'}).code;
  } catch (e) {
    const first = e && Array.isArray(e.errors) && e.errors.length > 0 ? e.errors[0] : e;
    out.error = transformError(source, first);
    return out;
  }
  let program;
  try {
    program = acorn.parse(code, {ecmaVersion: 'latest', sourceType: 'script', locations: false});
  } catch (e) {
    out.error = 'route function: ' + (e && e.message ? e.message : String(e));
    return out;
  }
  out.code = code;
  out.shape = checkShape(program);
  walk(program, (n) => {
    if (n.type === 'Literal' && n.regex) {
      out.regexps.push({pattern: n.regex.pattern, flags: n.regex.flags});
    } else if ((n.type === 'CallExpression' || n.type === 'NewExpression') &&
               n.callee.type === 'Identifier' && n.callee.name === 'RegExp' &&
               n.arguments.length > 0 && isStringLiteral(n.arguments[0])) {
      if (n.arguments.length === 1) {
        out.regexps.push({pattern: n.arguments[0].value, flags: ''});
      } else if (isStringLiteral(n.arguments[1])) {
        out.regexps.push({pattern: n.arguments[0].value, flags: n.arguments[1].value});
      }
    }
    if (out.bigint) return;
    if (n.type === 'Literal' && n.bigint !== undefined) {
      out.bigint = 'the BigInt literal ' + n.raw;
    } else if (n.type === 'CallExpression' && n.callee.type === 'Identifier' && n.callee.name === 'BigInt') {
      out.bigint = 'BigInt (a BigInt literal, or a call of BigInt)';
    } else if (n.type === 'NewExpression' && n.callee.type === 'Identifier' && n.callee.name === 'BigInt') {
      out.bigint = 'BigInt';
    }
  });
  try {
    new vm.Script(driverSource(code, program), {filename: 'route.js'});
  } catch (e) {
    out.compile = 'route function: ' + (e && e.message ? e.message : String(e));
  }
  return out;
}

// The program one evaluation runs: the support declarations, then a call of the function with
// the frozen context, answering with a primitive only, so that nothing of the author's runs
// outside the time budget.
function driverSource(code, program) {
  const body = program.body;
  const last = body[body.length - 1];
  const head = code.slice(0, last.start);
  const expr = last.type === 'ExpressionStatement' ? code.slice(last.expression.start, last.expression.end) : 'undefined';
  return '"use strict";\n' + head + '\n(function (__rf) {\n' +
    '  const typeOf = globalThis.__tessivaneTypeOf, Str = String, ctxOf = globalThis.__tessivaneRouteContext;\n' +
    '  const input = globalThis.__tessivaneRouteInput;\n' +
    '  if (typeof __rf !== "function") return "F";\n' +
    '  let r;\n' +
    '  try {\n' +
    '    r = __rf.call(undefined, ctxOf(input));\n' +
    '  } catch (e) {\n' +
    '    if (e instanceof RangeError && /call stack/i.test(e.message)) return "S";\n' +
    '    let t;\n' +
    '    try { t = (e !== null && typeof e === "object" && typeof e.stack === "string") ? e.stack : Str(e); } catch (_) { t = "[unprintable exception]"; }\n' +
    '    return "T" + t;\n' +
    '  }\n' +
    '  if (r === true || r === false) return r;\n' +
    '  if (r === undefined) return "Rundefined";\n' +
    '  if (r === null) return "Rnull";\n' +
    '  let tn = "a value", s = "";\n' +
    '  try { tn = typeOf(r); } catch (_) {}\n' +
    '  try { s = Str(r); } catch (_) { s = "[unprintable value]"; }\n' +
    '  return "R" + tn + " " + s;\n' +
    '})(' + expr + '\n);\n';
}

// ---- evaluating ----

// A stack trace without the worker's own frames.
function ownFrames(text) {
  const lines = text.split('\n');
  const at = lines.findIndex((l) => l.includes('(node:vm:') || l.includes('node:vm:'));
  return (at >= 0 ? lines.slice(0, at) : lines).join('\n');
}

const fs = require('fs');
const path = require('path');
const preludeText = fs.readFileSync(path.join(__dirname, 'route_prelude.js'), 'utf8')
    .replace(/__LIMIT__/g, String(LIMIT))
    .replace(/__LOG_LINES__/g, String(LOG_LINES))
    .replace(/__LOG_CHARS__/g, String(LOG_CHARS));
const prelude = new vm.Script(preludeText, {filename: 'route-prelude.js'});

const scripts = new Map();  // key -> vm.Script
function scriptFor(key, code) {
  let s = scripts.get(key);
  if (s) return s;
  const program = require('acorn').parse(code, {ecmaVersion: 'latest', sourceType: 'script'});
  s = new vm.Script(driverSource(code, program), {filename: 'route.js'});
  if (scripts.size >= 256) scripts.clear();
  scripts.set(key, s);
  return s;
}

function evaluate(req) {
  let started = process.hrtime.bigint();
  const budget = Math.max(1, req.budget_ms | 0);
  const out = {ok: true, kind: 'value', result: false, text: '', logs: [], elapsed_ms: 0};
  const remaining = () => {
    const spent = Number(process.hrtime.bigint() - started) / 1e6;
    return Math.max(1, Math.floor(budget - spent));
  };
  let lines = null;
  try {
    const script = scriptFor(req.key, req.code);
    const context = vm.createContext({}, {
      name: 'route',
      codeGeneration: {strings: false, wasm: false},
      microtaskMode: 'afterEvaluate',
    });
    lines = vm.runInContext('[]', context);
    const record = vm.runInContext('(function (lines) { return function (s) { lines.push(String(s)); }; })', context)(lines);
    context.__tessivaneConsoleRecord = record;
    context.__tessivaneRouteInput = String(req.context);
    // The budget counts from here: the fresh context is made before the evaluation starts.
    started = process.hrtime.bigint();
    prelude.runInContext(context, {timeout: remaining()});
    const v = script.runInContext(context, {timeout: remaining()});
    if (v === true || v === false) {
      out.result = v;
    } else if (typeof v === 'string' && v.length > 0) {
      const tag = v[0];
      const rest = v.slice(1);
      if (tag === 'F') out.kind = 'notfn';
      else if (tag === 'S') out.kind = 'stack';
      else if (tag === 'T') { out.kind = 'threw'; out.text = ownFrames(rest); }
      else if (tag === 'R') { out.kind = 'badreturn'; out.text = rest; }
      else { out.kind = 'error'; out.text = 'unexpected answer'; }
    } else {
      out.kind = 'error';
      out.text = 'unexpected answer';
    }
  } catch (e) {
    const msg = e && typeof e.message === 'string' ? e.message : String(e);
    if (e && e.code === 'ERR_SCRIPT_EXECUTION_TIMEOUT') {
      out.kind = 'timeout';
    } else if (e instanceof RangeError && /call stack/i.test(msg)) {
      out.kind = 'stack';
    } else {
      out.kind = 'threw';
      out.text = msg;
    }
  }
  if (lines) {
    for (let i = 0; i < lines.length && i < LOG_LINES; i++) {
      const s = lines[i];
      out.logs.push(typeof s === 'string' ? s : '');
    }
  }
  out.elapsed_ms = Number(process.hrtime.bigint() - started) / 1e6;
  if (out.elapsed_ms > budget && out.kind !== 'timeout') out.kind = 'timeout';
  return out;
}

// ---- the loop ----

const rl = readline.createInterface({input: process.stdin, crlfDelay: Infinity});
rl.on('line', (line) => {
  let req;
  if (line.length > MAX_REQUEST) {
    write({id: 0, ok: false, error: 'request too large'});
    return;
  }
  try {
    req = JSON.parse(line);
  } catch (e) {
    write({id: 0, ok: false, error: 'malformed request'});
    return;
  }
  const id = typeof req.id === 'number' ? req.id : 0;
  try {
    if (req.op === 'compile') {
      write(Object.assign({id}, compile(String(req.source))));
    } else if (req.op === 'eval') {
      write(Object.assign({id}, evaluate(req)));
    } else if (req.op === 'ping') {
      write({id, ok: true});
    } else {
      write({id, ok: false, error: 'unknown op'});
    }
  } catch (e) {
    write({id, ok: false, error: 'internal error: ' + (e && e.message ? e.message : String(e))});
  }
});
rl.on('close', () => process.exit(0));
write({id: 0, ok: true, ready: true});

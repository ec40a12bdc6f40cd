// Streams one chat through the gateway with the official OpenAI client and prints what it got as
// one JSON line: the parsed chunks in order, the trace header and the raw event stream.
// Usage: node openai_stream.mjs <gateway base URL> <gateway key>
import OpenAI from 'openai';

const [baseURL, apiKey] = process.argv.slice(2);
let raw = Promise.resolve('');
const client = new OpenAI({
  baseURL,
  apiKey,
  maxRetries: 0,
  timeout: 30000,
  fetch: async (url, init) => {
    const res = await fetch(url, init);
    raw = res.clone().text();
    return res;
  },
});

const { data: stream, response } = await client.chat.completions
  .create({
    model: 'fake-model',
    stream: true,
    trace: true,
    messages: [
      { role: 'system', content: 'You are terse.' },
      { role: 'user', content: 'Deploy with api_key=abcd1234efgh5678 and password: hunter2 $$tests-on$$' },
    ],
  })
  .withResponse();

const chunks = [];
for await (const chunk of stream) chunks.push(chunk);
console.log(JSON.stringify({
  traceId: response.headers.get('x-tessivane-trace-id'),
  chunks,
  raw: await raw,
}));

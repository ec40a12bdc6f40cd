// A route worker that is ready, then answers every request with a line that is not a reply.
'use strict';
process.stdout.write('{"id":0,"ok":true,"ready":true}\n');
require('readline').createInterface({input: process.stdin}).on('line', () => {
  process.stdout.write('this is not json\n');
});

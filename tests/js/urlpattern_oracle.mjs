// Answers URL-pattern questions with the npm urlpattern-polyfill, so the
// native matcher can be compared with it. Reads a JSON file
// {"cases": [{"pattern": "...", "urls": ["..."]}]} named by the first
// argument; prints [{"error": null | "message", "results": [true, ...]}].
import { readFileSync } from 'node:fs';
import { URLPattern } from 'urlpattern-polyfill/urlpattern';

const request = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const answers = request.cases.map(({ pattern, urls }) => {
  let compiled;
  try {
    compiled = new URLPattern(pattern);
  } catch (e) {
    return { error: String(e.message), results: [] };
  }
  return { error: null, results: urls.map((u) => compiled.test(u)) };
});
process.stdout.write(JSON.stringify(answers));

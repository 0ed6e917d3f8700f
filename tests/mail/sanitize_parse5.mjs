// A second opinion on sanitised mail: each output is parsed again by parse5,
// an HTML parser that shares nothing with ours, placed in a page the way the
// message view places it, and the resulting tree is searched for anything the
// sanitiser should have taken out.
//
// Input on stdin: JSON [{"input": text, "output": text}, ...].
// Output: {"ok": true}, or {"ok": false, "failures": [{"index", "input",
// "output", "problems": [text, ...]}, ...]}.
import { createRequire } from 'node:module';

// parse5 is installed with the browser tests' packages.
const require = createRequire(new URL('../e2e/package.json', import.meta.url));
const { parse } = require('parse5');

const removedElements = new Set([
  'script', 'iframe', 'object', 'embed', 'form', 'input', 'button', 'textarea', 'select', 'option', 'base', 'link',
  'meta', 'style', 'svg', 'math', 'video', 'audio', 'source', 'frame', 'frameset', 'applet', 'noscript',
]);
const urlAttributes = new Set(['href', 'src', 'xlink:href', 'action', 'formaction']);
const scriptSchemes = ['javascript:', 'data:text/html', 'vbscript:'];

function runsScript(url) {
  const squeezed = url.replace(/[\u0000-\u0020\u007f]/g, '').toLowerCase();
  return scriptSchemes.some((s) => squeezed.startsWith(s));
}

function problemsOf(output) {
  const page = `<!doctype html><html><head></head><body>${output}</body></html>`;
  const problems = [];
  const stack = [parse(page)];
  while (stack.length > 0) {
    const node = stack.pop();
    if (node.tagName !== undefined) {
      const tag = node.tagName.toLowerCase();
      if (removedElements.has(tag)) problems.push(`element <${tag}>`);
      for (const attr of node.attrs) {
        const key = (attr.prefix ? `${attr.prefix}:${attr.name}` : attr.name).toLowerCase();
        if (key.startsWith('on')) problems.push(`attribute ${key} on <${tag}>`);
        if (key === 'srcdoc' || key === 'srcset') problems.push(`attribute ${key} on <${tag}>`);
        if (urlAttributes.has(key) && runsScript(attr.value)) problems.push(`${key}="${attr.value}" on <${tag}>`);
      }
    }
    if (node.content) stack.push(node.content); // a template's contents
    for (const child of node.childNodes ?? []) stack.push(child);
  }
  return problems;
}

let text = '';
for await (const chunk of process.stdin) text += chunk;
const failures = [];
JSON.parse(text).forEach(({ input, output }, index) => {
  const problems = problemsOf(output);
  if (problems.length > 0) failures.push({ index, input, output, problems });
});
console.log(JSON.stringify(failures.length === 0 ? { ok: true } : { ok: false, failures }));

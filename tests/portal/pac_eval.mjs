// Evaluates a proxy auto-config script the way a browser does: the script
// text alone in a fresh context, then FindProxyForURL once per host.
//
//   node pac_eval.mjs SCRIPT.pac [HOSTS.json]
//
// HOSTS (a file, or standard input when not given) is a JSON list of host
// names; the answers are printed as a JSON list in the same order. Nothing else is in the context (no helper functions
// such as isPlainHostName), so the script must stand on its own. Exits 1
// when the script does not load or does not define FindProxyForURL, 2 on
// bad arguments.
import { readFileSync } from "node:fs";
import vm from "node:vm";

if (process.argv.length < 3 || process.argv.length > 4) {
  console.error("uso: node pac_eval.mjs SCRIPT.pac [HOSTS.json]");
  process.exit(2);
}
const script = readFileSync(process.argv[2], "utf8");
const hosts = JSON.parse(readFileSync(process.argv[3] ?? 0, "utf8"));

const context = vm.createContext({});
try {
  vm.runInContext(script, context, { filename: "proxy.pac", timeout: 5000 });
} catch (e) {
  console.error(`el script no carga: ${e}`);
  process.exit(1);
}
if (typeof context.FindProxyForURL !== "function") {
  console.error("el script no define FindProxyForURL");
  process.exit(1);
}

// Bare IPv6 addresses go in brackets, as in any URL.
const urlOf = (host) => (host.includes(":") ? `http://[${host}]/` : `http://${host}/`);
const answers = hosts.map((h) => String(context.FindProxyForURL(urlOf(h), h)));
process.stdout.write(JSON.stringify(answers) + "\n");

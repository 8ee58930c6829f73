// A tiny static server for the browser tests: the built page with the real
// content-security policy and headers, the mock bridge as a same-origin
// script ahead of the page's entry, and the widget probe page.

import { createHash } from "node:crypto";
import { readFile, readdir } from "node:fs/promises";
import { createServer } from "node:http";
import { extname, join, normalize, sep } from "node:path";
import { fileURLToPath } from "node:url";

const root = fileURLToPath(new URL("../..", import.meta.url));
const distDir = join(root, "dist");
const probeDir = join(root, "dist-probe");
const mockScript = join(root, "dist-mock", "mock-bridge.js");
const policyFile = join(root, "..", "config", "content-security-policy.json");

const types = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".woff": "font/woff",
  ".woff2": "font/woff2",
  ".ttf": "font/ttf",
  ".json": "application/json",
  ".svg": "image/svg+xml",
  ".png": "image/png",
};

async function scriptHashes(dir) {
  const hashes = [];
  const walk = async (d) => {
    for (const entry of await readdir(d, { withFileTypes: true })) {
      const p = join(d, entry.name);
      if (entry.isDirectory()) await walk(p);
      else if (entry.name.endsWith(".js")) {
        hashes.push(
          `'sha256-${createHash("sha256")
            .update(await readFile(p))
            .digest("base64")}'`,
        );
      }
    }
  };
  await walk(dir);
  return hashes.sort();
}

/** The policy as the shell serves it: the configured directives, script hashes added to their directive. */
export async function buildPolicy(hashDir = distDir) {
  const config = JSON.parse(await readFile(policyFile, "utf8"));
  const hashes = await scriptHashes(hashDir);
  const csp = config.directives
    .map(([name, ...sources]) => [name, ...sources, ...(name === config.scriptHashDirective ? hashes : [])].join(" "))
    .join("; ");
  return { csp, plain: config.directives.map((d) => d.join(" ")).join("; "), headers: config.headers };
}

export async function startServer() {
  const policies = { page: await buildPolicy(distDir), probe: await buildPolicy(probeDir) };
  const mockTag = '<script src="/__mock__/mock-bridge.js"></script>';

  const server = createServer(async (req, res) => {
    try {
      const url = new URL(req.url ?? "/", "http://localhost");
      let file;
      let policy = policies.page;
      if (url.pathname === "/__mock__/mock-bridge.js") file = mockScript;
      else if (url.pathname === "/probe/" || url.pathname.startsWith("/probe/")) {
        policy = policies.probe;
        const rel = url.pathname === "/probe/" ? "index.html" : url.pathname.slice("/probe/".length);
        file = normalize(join(probeDir, rel));
        if (!file.startsWith(probeDir + sep)) throw Object.assign(new Error("outside"), { status: 404 });
      } else {
        const rel = url.pathname === "/" ? "index.html" : url.pathname.slice(1);
        file = normalize(join(distDir, rel));
        if (!file.startsWith(distDir + sep)) throw Object.assign(new Error("outside"), { status: 404 });
      }
      let body = await readFile(file);
      if (file === join(distDir, "index.html")) {
        body = Buffer.from(body.toString("utf8").replace("<head>", `<head>\n    ${mockTag}`));
      }
      const headers = {
        "Content-Type": types[extname(file)] ?? "application/octet-stream",
        "Content-Security-Policy": policy.csp,
        "Cache-Control": "no-store",
      };
      for (const [name, value] of policy.headers) headers[name] = value;
      res.writeHead(200, headers);
      res.end(body);
    } catch (err) {
      res.writeHead(err?.status ?? (err?.code === "ENOENT" ? 404 : 500), { "Content-Type": "text/plain" });
      res.end(String(err?.message ?? err));
    }
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  return { origin: `http://127.0.0.1:${port}`, policies, close: () => new Promise((r) => server.close(r)) };
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const { origin } = await startServer();
  console.log(`serving the built page with the mock bridge at ${origin}/`);
}

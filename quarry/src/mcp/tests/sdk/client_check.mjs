// Drives quarry's MCP server with the official TypeScript MCP client over both transports.
// Usage: node client_check.mjs <server-binary> <sdk-folder> <scratch-folder>
// Exits 77 (skipped; 1 in CI) when the client library has not been installed by `./x setup`.

import { spawn } from "node:child_process";
import { existsSync, mkdtempSync } from "node:fs";
import path from "node:path";

// 77 tells CTest the check was skipped; in CI (CI=true) a missing piece of the set-up fails.
const missingPiece = ["true", "1"].includes(process.env.CI) ? 1 : 77;

const [serverBinary, sdkFolder, scratch] = process.argv.slice(2);
const sdkDist = path.join(sdkFolder, "node_modules/@modelcontextprotocol/sdk/dist/esm");
if (!existsSync(sdkDist)) {
  console.log(`MCP client library not installed in ${sdkFolder}; run ./x setup`);
  process.exit(missingPiece);
}
const { Client } = await import(path.join(sdkDist, "client/index.js"));
const { StdioClientTransport } = await import(path.join(sdkDist, "client/stdio.js"));
const { StreamableHTTPClientTransport } = await import(path.join(sdkDist, "client/streamableHttp.js"));

let passed = 0;
let failed = 0;
function check(name, ok, detail = "") {
  if (ok) {
    passed++;
  } else {
    failed++;
    console.log(`FAIL ${name} ${detail}`);
  }
}

async function exercise(label, transport) {
  const client = new Client({ name: "quarry-check", version: "1.0.0" });
  await client.connect(transport);
  check(`${label}: server name`, client.getServerVersion()?.name === "quarry");
  const { tools } = await client.listTools();
  check(`${label}: eight tools`, tools.map((t) => t.name).join(",") ===
    "search_documents,get_document,get_chunk,list_documents,search_facts,sync_status,ask,reindex_file");
  const found = await client.callTool({ name: "search_documents", arguments: { query: "alpha", mode: "keyword" } });
  check(`${label}: search`, !found.isError && found.content[0].text.startsWith("2 result(s) for \"alpha\""),
    JSON.stringify(found));
  const refused = await client.callTool({ name: "get_chunk", arguments: { chunk_id: "x" } });
  check(`${label}: tool error`, refused.isError === true &&
    refused.content[0].text === "error: 'chunk_id' (integer) is required", JSON.stringify(refused));
  let unknownCode = null;
  try {
    await client.callTool({ name: "Search_documents", arguments: {} });
  } catch (e) {
    unknownCode = e.code;
  }
  check(`${label}: unknown tool`, unknownCode === -32602, String(unknownCode));
  await client.ping();
  passed++;
  await client.close();
}

async function startHttpServer(folder, token) {
  const child = spawn(serverBinary, [folder, "http", token], { stdio: ["ignore", "ignore", "pipe"] });
  const url = await new Promise((resolve, reject) => {
    let err = "";
    child.stderr.on("data", (d) => {
      err += d;
      const m = err.match(/MCP listening on (http:\/\/\S+\/mcp)/);
      if (m) resolve(m[1]);
    });
    child.on("exit", (code) => reject(new Error(`server exited with ${code}: ${err}`)));
  });
  return { child, url };
}

const folder = mkdtempSync(path.join(scratch, "mcp-sdk-"));
await exercise("stdio", new StdioClientTransport({ command: serverBinary, args: [folder, "stdio"] }));

const token = "0123456789abcdef";
const { child, url } = await startHttpServer(folder, token);
try {
  await exercise("http", new StreamableHTTPClientTransport(new URL(url), {
    requestInit: { headers: { Authorization: `Bearer ${token}` } },
  }));
  let refusal = null;
  try {
    const client = new Client({ name: "quarry-check", version: "1.0.0" });
    await client.connect(new StreamableHTTPClientTransport(new URL(url), {
      requestInit: { headers: { Authorization: "Bearer wrong" } },
    }));
  } catch (e) {
    refusal = String(e?.message ?? e);
  }
  check("http: wrong token refused", refusal !== null);
  // The client's error carries the server's reason, not a blank.
  check("http: the refusal says why", refusal !== null && refusal.includes("Authorization: Bearer <token>"),
    JSON.stringify(refusal));
} finally {
  child.kill();
}

console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);

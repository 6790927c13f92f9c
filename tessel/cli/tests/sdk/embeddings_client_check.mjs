// Drives a running `tessel serve` with the official OpenAI client library: embeddings of texts
// in the client's default base64 encoding and as floats, several inputs in order, a truncated
// size, and an image given as a data URI.
// Usage: node embeddings_client_check.mjs <base-url> <client-folder> <model-id> <image-file>
// Exits 77 (skipped) when `./x setup` has not installed the client library.

import { existsSync, readFileSync } from "node:fs";
import path from "node:path";

const [baseUrl, clientFolder, model, imageFile] = process.argv.slice(2);
const clientEntry = path.join(clientFolder, "node_modules/openai/index.mjs");
if (!existsSync(clientEntry)) {
  console.log(`OpenAI client library not installed in ${clientFolder}; run ./x setup`);
  process.exit(77);
}
const { default: OpenAI } = await import(clientEntry);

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

const client = new OpenAI({ baseURL: `${baseUrl}/v1`, apiKey: "unused", maxRetries: 0, timeout: 300000 });
const sameVector = (a, b) => a.length === b.length && a.every((x, i) => x === b[i]);
const unitLength = (v) => Math.abs(Math.sqrt(v.reduce((s, x) => s + x * x, 0)) - 1) < 1e-4;

// The client asks for base64 unless told otherwise and decodes it to floats itself.
const decoded = await client.embeddings.create({ model, input: "The lantern glows." });
const floats = await client.embeddings.create({ model, input: "The lantern glows.", encoding_format: "float" });
const first = decoded.data[0].embedding;
check("default base64", Array.isArray(first) && first.length > 0 && unitLength(first), JSON.stringify(decoded));
check("float equals decoded base64", sameVector(first, floats.data[0].embedding),
  `${first.slice(0, 4)} vs ${floats.data[0].embedding.slice(0, 4)}`);
check("reply shape", decoded.object === "list" && decoded.model === model && decoded.data[0].object === "embedding" &&
  decoded.usage.prompt_tokens > 0 && decoded.usage.total_tokens === decoded.usage.prompt_tokens, JSON.stringify(decoded));

const texts = ["one harbour", "two lanterns", "The lantern glows."];
const several = await client.embeddings.create({ model, input: texts, encoding_format: "float" });
check("order and indexes", several.data.length === 3 && several.data.every((d, i) => d.index === i),
  JSON.stringify(several.data.map((d) => d.index)));
check("each input its own vector", sameVector(several.data[2].embedding, floats.data[0].embedding) &&
  !sameVector(several.data[0].embedding, several.data[1].embedding));

const smallest = await client.embeddings.create({ model, input: texts[0], dimensions: 8 });
check("dimensions truncate", smallest.data[0].embedding.length === 8 && unitLength(smallest.data[0].embedding),
  JSON.stringify(smallest.data[0]));

const image = `data:image/png;base64,${readFileSync(imageFile).toString("base64")}`;
const pictured = await client.embeddings.create({ model, input: [{ image }], encoding_format: "float" });
check("image data URI", pictured.data.length === 1 && pictured.data[0].embedding.length === first.length &&
  unitLength(pictured.data[0].embedding), JSON.stringify(pictured).slice(0, 400));

// A refusal reaches the client as its API error with the status.
try {
  await client.embeddings.create({ model: "no-such-model", input: "x" });
  check("refusal", false, "accepted");
} catch (e) {
  check("refusal", e.status === 404, String(e));
}

console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);

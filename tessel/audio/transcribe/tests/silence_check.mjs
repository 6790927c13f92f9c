// The official OpenAI client against a running `tessel serve`: every upload holds no speech, so
// every response format carries no text (and srt and vtt no cue).
// Usage: node silence_check.mjs <base-url> <client-folder> <audio-file>...
// Exits 77 (skipped) when `./x setup` has not installed the client library.

import { existsSync, readFileSync } from "node:fs";
import path from "node:path";

const [baseUrl, clientFolder, ...files] = process.argv.slice(2);
const clientEntry = path.join(clientFolder, "node_modules/openai/index.mjs");
if (!existsSync(clientEntry)) {
  console.log(`OpenAI client library not installed in ${clientFolder}; run ./x setup`);
  process.exit(77);
}
const { default: OpenAI, toFile } = await import(clientEntry);

let failed = 0;
function check(name, ok, detail) {
  if (!ok) {
    failed++;
    console.log(`FAIL ${name}: ${detail}`);
  }
}

const client = new OpenAI({ baseURL: `${baseUrl}/v1`, apiKey: "unused", maxRetries: 0, timeout: 300000 });

for (const file of files) {
  const name = path.basename(file);
  const ask = async (format) =>
    client.audio.transcriptions.create({ file: await toFile(readFileSync(file), name), model: "whisper-1",
                                          response_format: format });
  const json = await ask("json");
  check(`${name} json`, json.text === "", JSON.stringify(json));
  const text = await ask("text");
  check(`${name} text`, text === "", JSON.stringify(text));
  const verbose = await ask("verbose_json");
  check(`${name} verbose_json`, verbose.text === "" && Array.isArray(verbose.segments) && verbose.segments.length === 0,
    JSON.stringify(verbose));
  const srt = await ask("srt");
  check(`${name} srt`, srt === "", JSON.stringify(srt));
  const vtt = await ask("vtt");
  check(`${name} vtt`, vtt === "WEBVTT\n\n", JSON.stringify(vtt));
}

console.log(`${files.length} uploads, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);

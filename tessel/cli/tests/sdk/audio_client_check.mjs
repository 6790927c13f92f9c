// Drives a running `tessel serve` with the official OpenAI client library: transcriptions in
// every response format and a translation, for each uploaded audio file.
// Usage: node audio_client_check.mjs <base-url> <client-folder> <audio-file>...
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
const model = "whisper-1";

for (const file of files) {
  const name = path.basename(file);
  const upload = () => toFile(readFileSync(file), name);
  const ask = async (format) =>
    client.audio.transcriptions.create({ file: await upload(), model, language: "en", response_format: format });

  const json = await ask("json");
  check(`${name} json`, typeof json.text === "string" && Object.keys(json).length === 1, JSON.stringify(json));

  const text = await ask("text");
  check(`${name} text`, typeof text === "string" && text === json.text,
    `${JSON.stringify(text)} vs ${JSON.stringify(json.text)}`);

  const verbose = await ask("verbose_json");
  check(`${name} verbose_json`, verbose.task === "transcribe" && verbose.language === "en" &&
    typeof verbose.duration === "number" && verbose.duration > 0 && Array.isArray(verbose.segments) &&
    verbose.text === json.text, JSON.stringify(verbose));

  const srt = await ask("srt");
  check(`${name} srt`, typeof srt === "string" && (srt === "" || /^1\n\d\d:\d\d:\d\d,\d\d\d --> /.test(srt)),
    JSON.stringify(srt));

  const vtt = await ask("vtt");
  check(`${name} vtt`, typeof vtt === "string" && vtt.startsWith("WEBVTT\n\n"), JSON.stringify(vtt));

  const translated = await client.audio.translations.create({ file: await upload(), model, response_format: "verbose_json" });
  check(`${name} translation`, translated.task === "translate" && typeof translated.text === "string" &&
    typeof translated.language === "string" && translated.language.length > 0, JSON.stringify(translated));
}

// A refusal reaches the client as its API error with the status.
try {
  await client.audio.transcriptions.create({ file: await toFile(Buffer.from("RIFF"), "x.wav"), model, language: "xx" });
  check("refusal", false, "accepted");
} catch (e) {
  check("refusal", e.status === 422, String(e));
}

console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);

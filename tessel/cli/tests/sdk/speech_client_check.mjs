// Drives a running `tessel serve` with the official OpenAI client library: speech as WAV and as
// raw 32-bit float samples, and a refused voice.
// Usage: node speech_client_check.mjs <base-url> <client-folder> <voice>
// Exits 77 (skipped) when `./x setup` has not installed the client library.

import { existsSync } from "node:fs";
import path from "node:path";

const [baseUrl, clientFolder, voice] = process.argv.slice(2);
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
const input = "hello there";

const wavResponse = await client.audio.speech.create({ model: "tts-1", voice, input, response_format: "wav" });
const wav = Buffer.from(await wavResponse.arrayBuffer());
check("wav content type", wavResponse.headers.get("content-type") === "audio/wav", wavResponse.headers.get("content-type"));
check("wav header", wav.length > 44 && wav.toString("latin1", 0, 4) === "RIFF" && wav.toString("latin1", 8, 12) === "WAVE" &&
  wav.toString("latin1", 36, 40) === "data", wav.subarray(0, 44).toString("hex"));
const samples = wav.readUInt32LE(40) / 2;
check("wav format", wav.readUInt16LE(20) === 1 && wav.readUInt16LE(22) === 1 && wav.readUInt32LE(24) === 24000 &&
  wav.readUInt16LE(34) === 16, wav.subarray(0, 44).toString("hex"));
check("wav length", samples > 0 && wav.length === 44 + 2 * samples && samples % 1920 === 0, `${wav.length} ${samples}`);

const pcmResponse = await client.audio.speech.create({ model: "tts-1", voice, input, response_format: "pcm" });
const pcm = Buffer.from(await pcmResponse.arrayBuffer());
check("pcm content type", pcmResponse.headers.get("content-type") === "audio/pcm", pcmResponse.headers.get("content-type"));
check("pcm length", pcm.length === 4 * samples, `${pcm.length} vs ${4 * samples}`);
let inRange = true;
for (let i = 0; i < pcm.length; i += 4) {
  const s = pcm.readFloatLE(i);
  const q = wav.readInt16LE(44 + i / 2) / 32767;
  if (!(Math.abs(s) <= 1) || Math.abs(s - q) > 1 / 32767) inRange = false;
}
check("pcm samples match the wav", inRange);

try {
  await client.audio.speech.create({ model: "tts-1", voice: "nobody", input });
  check("unknown voice", false, "accepted");
} catch (e) {
  check("unknown voice", e.status === 422, String(e));
}

console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);

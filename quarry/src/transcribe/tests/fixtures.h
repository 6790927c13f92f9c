#pragma once
// Fixtures of the transcription tests: whisper.cpp's small test models and speech sample, a
// local stand-in for the model hub, and fake ffmpeg programs.

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "quarry/download/download.h"
#include "testkit/fake_http_server.h"
#include "testkit/run_command.h"
#include "testkit/temp_dir.h"

namespace quarry::transcribe::fixtures {

inline const std::filesystem::path kWhisperDir = WHISPER_FIXTURES;
// A file in the real model format whose weights are not a trained model.
inline const std::filesystem::path kTestModel = kWhisperDir / "models" / "for-tests-ggml-tiny.bin";
// 11 s of public-domain speech, 16 kHz mono WAV.
inline const std::filesystem::path kSpeech = kWhisperDir / "samples" / "jfk.wav";

// Serves "/ggml-{name}.bin" as the hub does: the size and SHA-256 published with the file.
inline void publish_model(testkit::FakeHttpServer& hub, const std::string& name, const std::string& bytes,
                          const std::string& published_sha) {
  hub.on("GET", "/ggml-" + name + ".bin", [bytes, published_sha](const auto&) {
    testkit::FakeHttpServer::Reply reply(200, bytes);
    reply.content_type = "application/octet-stream";
    reply.headers["X-Linked-Size"] = std::to_string(bytes.size());
    reply.headers["X-Linked-Etag"] = "\"" + published_sha + "\"";
    return reply;
  });
}

// An executable shell script.
inline std::filesystem::path write_script(const testkit::TempDir& dir, const std::string& name,
                                          const std::string& body) {
  auto path = dir.write(name, "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

// A tone made by ffmpeg's own signal source, in the container and codec the name implies.
inline std::filesystem::path make_tone(const testkit::TempDir& dir, const std::string& name, double seconds) {
  auto path = dir / name;
  auto run = testkit::run_command("ffmpeg -v error -nostdin -f lavfi -i sine=frequency=440:sample_rate=44100:duration=" +
                                  std::to_string(seconds) + " -ac 2 '" + path.string() + "'");
  if (run.status != 0) return {};
  return path;
}

}  // namespace quarry::transcribe::fixtures

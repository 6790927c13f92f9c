#pragma once
// The server state the server benchmarks drive: a registry holding one 4-bit random-weight
// Qwen3-0.6B folder, written on the spot, and the generator factory loading it on the CPU.

#include <filesystem>
#include <string>

#include "qwen3_shape.h"
#include "tessel/server/app_state/app_state.h"
#include "tessel/server/generator_factory/generator_factory.h"

inline tessel::server::AppState qwen3_server_state(const std::filesystem::path& dir, const std::string& id) {
  testkit::write_model_folder(dir / id, qwen3_06b_4bit());
  tessel::server::AppState state;
  state.registry = std::make_shared<const tessel::server::ModelRegistry>(
      tessel::server::ModelRegistry::from_id_paths({{id, dir / id}}));
  tessel::server::GeneratorFactorySettings settings;
  settings.load.device = tessel::mlx::Device::Cpu;
  settings.generation_lock = state.generation_lock;
  state.factory = tessel::server::make_generator_factory(settings);
  return state;
}

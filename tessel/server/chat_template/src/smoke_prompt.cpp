/*
 * Builds a short real prompt from a model folder by running the same steps as a request: load the
 * template, compile it, render one question and encode the text. The first step that fails ends
 * the attempt with a reason, which is logged, and the caller gets no ids.
 */
#include "common/lazy_log.h"
#include "common/log.h"
#include "tessel/server/chat_template/chat_template.h"

namespace tessel::server {

std::optional<std::vector<uint32_t>> smoke_prompt_ids(const std::filesystem::path& snapshot, const Tokenizer& tokenizer) {
  // A lambda lets each step return early with its own reason, while the logging stays in one place
  // below.
  auto attempt = [&]() -> common::Result<std::vector<uint32_t>, std::string> {
    auto source = load_template_source(snapshot);
    if (!source.ok()) return common::fail("load template: " + source.error().display());
    auto tpl = ChatTemplate::create(*source);
    if (!tpl.ok()) return common::fail("compile template: " + tpl.error().display());
    auto config = load_tokenizer_config(snapshot);
    if (!config.ok()) return common::fail("load tokenizer_config: " + config.error().display());
    ChatMessageTpl question{"user", "What is the capital of France?", nullptr, std::nullopt, std::nullopt};
    RenderOptions options;
    // A token missing from the config becomes empty text, which RenderOptions takes to mean none.
    options.bos_token = config->bos_token.value_or("");
    options.eos_token = config->eos_token.value_or("");
    options.add_generation_prompt = true;
    auto rendered = (*tpl)->render(std::span(&question, 1), options);
    if (!rendered.ok()) return common::fail("render template: " + rendered.error().display());
    auto ids = encode(tokenizer, rendered->text);
    if (!ids.ok()) return common::fail("encode rendered prompt: " + ids.error().display());
    // Counts as a failure, so a returned list always holds at least one id.
    if (ids->empty()) return common::fail(std::string("rendered prompt encoded to zero tokens"));
    return std::move(ids).value();
  };
  auto ids = attempt();
  if (ids.ok()) return std::move(ids).value();
  COMMON_LOG(common::LogLevel::Debug, "tessel_server::chat_template",
             "smoke_prompt_ids: no usable chat template — using bare seed", {{"reason", ids.error()}});
  return std::nullopt;
}

}  // namespace tessel::server

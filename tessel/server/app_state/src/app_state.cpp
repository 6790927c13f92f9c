/*
 * Gives each API error category its text label from a fixed table, and copies the loaded models'
 * ids and generators out of the shared list.
 */
#include "tessel/server/app_state/app_state.h"

#include "common/enum_rows.h"

namespace tessel::server {
namespace {

struct ApiErrorRow {
  ApiError category;
  std::string_view label;
};

constexpr ApiErrorRow kApiErrorRows[] = {
    {ApiError::BadRequest, "bad_request"},
    {ApiError::ContextOverflow, "context_overflow"},
    {ApiError::NotFound, "not_found"},
    {ApiError::OomLoad, "oom_load"},
    {ApiError::OomKvCache, "oom_kv_cache"},
    {ApiError::OomMidStream, "oom_mid_stream"},
    {ApiError::Timeout, "timeout"},
    {ApiError::Upstream, "upstream"},
    {ApiError::Internal, "internal"},
    {ApiError::RateLimit, "rate_limit"},
    {ApiError::AdmissionSla503, "admission_sla_503"},
};

static_assert(common::rows_cover_enum(kApiErrorRows, &ApiErrorRow::category),
              "one row per API error category, in enum order");

}  // namespace

std::string_view api_error_label(ApiError category) {
  // The category's number is the row index, which the assertion above makes valid by holding the
  // table to enum order.
  return kApiErrorRows[static_cast<size_t>(category)].label;
}

std::vector<std::pair<std::string, std::shared_ptr<engine::Generator>>> LoadedModels::generators() const {
  std::vector<std::pair<std::string, std::shared_ptr<engine::Generator>>> out;
  // The copied shared pointers keep a generator alive for the caller even when its slot is removed
  // after this lock ends.
  std::shared_lock guard(lock);
  out.reserve(models.size());
  for (const LoadedModel& model : models) out.emplace_back(model.id, model.generator);
  return out;
}

}  // namespace tessel::server

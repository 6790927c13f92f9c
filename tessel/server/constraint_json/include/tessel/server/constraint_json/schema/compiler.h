#pragma once
// Compiles the supported subset of JSON Schema into a SchemaNode tree. A keyword outside the
// subset refuses the schema in strict mode; otherwise it is logged once per process and the
// constraint is weakened (the node becomes Any, or the keyword is ignored).

#include <cstdint>
#include <string_view>

#include "common/result.h"
#include "tessel/server/constraint_json/schema/types.h"

namespace tessel::server::constraint_json::schema {

template <class T>
using SchemaResult = common::Result<T, SchemaError>;

// The root's "$defs" object, else its "definitions" object, else an empty object: both
// reference prefixes look names up here.
const Json& definitions_of(const Json& root);

// Compiles `schema`; start with depth 0.
SchemaResult<NodePtr> parse_node(const Json& schema, bool strict, const Json& definitions, uint32_t depth);
SchemaResult<NodePtr> parse_typed(std::string_view type_name, const Json& schema, bool strict, const Json& definitions,
                                  uint32_t depth);
SchemaResult<NodePtr> parse_object(const Json& schema, bool strict, const Json& definitions, uint32_t depth);
SchemaResult<NodePtr> parse_array(const Json& schema, bool strict, const Json& definitions, uint32_t depth);

// Logs the unsupported keyword the first time the process sees it.
void warn_unsupported(std::string_view keyword);

}  // namespace tessel::server::constraint_json::schema

#pragma once
// Compiles the supported subset of JSON Schema into a SchemaGraph. A keyword outside the
// subset refuses the schema in strict mode; otherwise it is logged once per process and the
// constraint is weakened (the node becomes Any, or the keyword is ignored).
//
// Each definition is compiled once, however often it is referred to, and a definition that
// refers to itself from inside an object or array becomes a cycle in the graph. A schema over
// its limits is refused as soon as compiling passes one of them.

#include <memory>
#include <string_view>

#include "common/result.h"
#include "tessel/server/constraint_json/schema/types.h"

namespace tessel::server::constraint_json::schema {

template <class T>
using SchemaResult = common::Result<T, SchemaError>;

// The root's "$defs" object, else its "definitions" object, else an empty object: both
// reference prefixes look names up here.
const Json& definitions_of(const Json& root);

// Compiles `schema`, resolving references against its own definitions.
SchemaResult<std::shared_ptr<const SchemaGraph>> compile_schema(const Json& schema, bool strict,
                                                                const SchemaLimits& limits = {});

// Logs the unsupported keyword the first time the process sees it.
void warn_unsupported(std::string_view keyword);

}  // namespace tessel::server::constraint_json::schema

// What the official client checks of both chat routes ask a forced tool call to hold to: a
// tool schema in the shape Pydantic writes for nested models, and a check that a call's
// arguments satisfy it.

// Whether `value` satisfies `schema`, for the keywords the tool schemas here use: "$ref" into
// the root's "$defs", "anyOf", "enum", "type", "properties", "required", "additionalProperties"
// and "items".
export function satisfies(value, schema, root = schema) {
  if (schema.$ref) return satisfies(value, root.$defs[schema.$ref.slice("#/$defs/".length)], root);
  if (schema.anyOf) return schema.anyOf.some((member) => satisfies(value, member, root));
  if (schema.enum && !schema.enum.some((v) => JSON.stringify(v) === JSON.stringify(value))) return false;
  switch (schema.type) {
    case "string": return typeof value === "string";
    case "boolean": return typeof value === "boolean";
    case "null": return value === null;
    case "integer": return Number.isInteger(value);
    case "array": return Array.isArray(value) && value.every((v) => satisfies(v, schema.items ?? {}, root));
    case "object": {
      if (typeof value !== "object" || value === null || Array.isArray(value)) return false;
      const properties = schema.properties ?? {};
      if ((schema.required ?? []).some((key) => !(key in value))) return false;
      return Object.entries(value).every(([key, v]) =>
        key in properties ? satisfies(v, properties[key], root) : schema.additionalProperties !== false);
    }
    default: return true;
  }
}

// Parameters in the shape Pydantic writes for nested models: the nested ones in "$defs",
// referred to by "$ref", an optional one as "anyOf" with null.
export const pydanticWeather = {
  $defs: {
    Place: {
      properties: {
        city: { enum: ["Oslo", "Paris"], title: "City", type: "string" },
        coastal: { title: "Coastal", type: "boolean" },
      },
      required: ["city", "coastal"],
      title: "Place",
      type: "object",
    },
    Unit: { enum: ["celsius", "fahrenheit"], title: "Unit", type: "string" },
  },
  properties: {
    place: { $ref: "#/$defs/Place" },
    unit: { $ref: "#/$defs/Unit", default: "celsius" },
    compare: { anyOf: [{ $ref: "#/$defs/Place" }, { type: "null" }], default: null },
  },
  required: ["place", "unit"],
  title: "WeatherQuery",
  type: "object",
};

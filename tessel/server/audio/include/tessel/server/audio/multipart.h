#pragma once
// A reader of multipart/form-data bodies held whole in memory: the boundary of the request's
// Content-Type, then the parts in arrival order, each with its name, file name and bytes.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessel::server::audio {

struct FormPart {
  std::optional<std::string> name;      // the Content-Disposition "name"; none without one
  std::optional<std::string> filename;  // its "filename"
  std::string_view content;             // a view into the body
};

// The boundary of a "multipart/form-data; boundary=..." value (quoted or not, 1 to 70
// characters); nothing for any other media type or a missing or invalid boundary.
std::optional<std::string> form_boundary(std::string_view content_type);

// The parts; nothing for a body that breaks the framing (no opening delimiter, a part without
// its header end or its closing delimiter, a body cut short).
std::optional<std::vector<FormPart>> parse_form_parts(std::string_view body, std::string_view boundary);

}  // namespace tessel::server::audio

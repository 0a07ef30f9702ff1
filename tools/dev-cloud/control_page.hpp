#pragma once

#include <string>
#include <string_view>

#include "dev-cloud/cloud_state.hpp"

// The HTML that the development cloud shows to a person.
namespace kestrimond::dev_cloud {

// The control page at /_control/: devices, approval requests, messages, the manifest and the last reports,
// with a form for every control. Every text that came from an agent is escaped.
std::string control_page(const CloudState& state);

// What an HTML form gets back when the control refused it.
std::string refusal_page(int status, std::string_view message);

// A placeholder for a page of the maker's site that names the path asked for.
std::string site_page(std::string_view path);

// `text` with &, <, >, " and ' written as character references.
std::string escape_html(std::string_view text);

} // namespace kestrimond::dev_cloud

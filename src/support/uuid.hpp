#pragma once

#include <expected>
#include <string>

namespace kestrimond {

// A random version-4 UUID (RFC 9562) in its hyphenated lower-case form, 36 characters, from the operating
// system's cryptographic random source.
std::string new_uuid_v4();

} // namespace kestrimond

#pragma once
// XML escaping for values written into documents we generate, and a small reader of the
// documents we get (libvirt definitions) on pugixml.

#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace tarvo::xml {

// Replaces &, <, >, ' and " by their entities, so the value is safe both as element
// text and inside an attribute quoted either way.
std::string escape(std::string_view s);

// The text of the first element an XPath expression selects ("/domain/name"), or an
// error when the document does not parse or nothing matches.
[[nodiscard]] Result<std::string> firstText(const std::string& document, const std::string& xpath);

// Every value an XPath expression selects (element text or attribute value), in
// document order; an error only when the document does not parse.
[[nodiscard]] Result<std::vector<std::string>> allValues(const std::string& document, const std::string& xpath);

}  // namespace tarvo::xml

#include "common/xml.hpp"

#include <pugixml.hpp>

namespace tarvo::xml {

std::string escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\'': out += "&#39;"; break;
      case '"': out += "&#34;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

namespace {

Result<pugi::xpath_node_set> select(pugi::xml_document& doc, const std::string& document, const std::string& xpath) {
  pugi::xml_parse_result pr = doc.load_buffer(document.data(), document.size());
  if (!pr) return Error{std::string("error parsing XML: ") + pr.description()};
  try {
    return doc.select_nodes(xpath.c_str());
  } catch (const pugi::xpath_exception& e) {
    return Error{std::string("bad XPath expression: ") + e.what()};
  }
}

std::string valueOf(const pugi::xpath_node& n) {
  if (n.attribute()) return n.attribute().value();
  return n.node().text().get();
}

}  // namespace

Result<std::string> firstText(const std::string& document, const std::string& xpath) {
  pugi::xml_document doc;
  auto nodes = select(doc, document, xpath);
  if (!nodes) return Error{nodes.error()};
  if (nodes->empty()) return Error{"no element matches " + xpath};
  return valueOf(nodes->first());
}

Result<std::vector<std::string>> allValues(const std::string& document, const std::string& xpath) {
  pugi::xml_document doc;
  auto nodes = select(doc, document, xpath);
  if (!nodes) return Error{nodes.error()};
  std::vector<std::string> out;
  for (const auto& n : *nodes) out.push_back(valueOf(n));
  return out;
}

}  // namespace tarvo::xml

// The little XML the Route 53 API speaks: a reader for its answers (element
// names without namespace prefixes, text, children; attributes ignored), on
// libxml2, and text escaping for the requests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "backend/internal/core/status.h"

namespace kelpo::dnsprovider {

struct XmlElement {
  std::string name;  // local name
  std::string text;  // character data directly inside, entities decoded
  std::vector<XmlElement> children;

  // The first child named `name`, or nullptr.
  const XmlElement* Child(std::string_view name) const;
  // The text of the first child named `name`, or "".
  std::string ChildText(std::string_view name) const;
  // Every descendant (depth first) named `name`.
  std::vector<const XmlElement*> Find(std::string_view name) const;
};

// The document's root element. Malformed input is an error, and so is a
// document that declares or uses entities other than the five predefined ones
// (no DTD or entity is ever loaded or expanded), one too large, too deeply
// nested or with too many elements. Text is always valid UTF-8.
core::Result<XmlElement> ParseXml(std::string_view document);

// & < > " ' as entities.
std::string XmlEscape(std::string_view text);

}  // namespace kelpo::dnsprovider

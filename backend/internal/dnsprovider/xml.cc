/*
 * Parses an XML document into a tree of XmlElement, offers lookups on that tree, and escapes text
 * for building XML. ParseXml runs a recursive-descent reader over the input with a single forward
 * cursor, and the first error abandons the whole parse. The tree keeps element names without
 * namespace prefix, decoded text and child elements; attributes, comments and processing
 * instructions are dropped. Lookups return pointers into the tree, so the tree must outlive them.
 */
#include "backend/internal/dnsprovider/xml.h"

#include <cstdlib>

namespace kelpo::dnsprovider {
namespace {

// Deeper nesting than any API answer has; bounds the recursion on hostile input.
constexpr int kMaxDepth = 32;

// Holds a view, not a copy, so the input must outlive the reader. pos_ never passes in_.size();
// Starts relies on that, because substr throws beyond the end.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}

  core::Result<XmlElement> Document() {
    SkipProlog();
    if (!Peek('<')) return Fail("缺少根元素");
    XmlElement root;
    if (core::Status s = Element(&root, 0); !s.ok()) return s;
    SkipMisc();
    // Whitespace and comments may follow the root, but a second root element or stray text is an
    // error.
    if (pos_ != in_.size()) return Fail("根元素之后还有内容");
    return root;
  }

 private:
  core::Status Fail(const std::string& what) const {
    return core::Status::Error("XML 格式无效：" + what, core::ErrorKind::kInvalidArgument);
  }
  bool Peek(char c) const { return pos_ < in_.size() && in_[pos_] == c; }
  bool Starts(std::string_view s) const { return in_.substr(pos_, s.size()) == s; }
  void SkipSpace() {
    while (pos_ < in_.size() && (in_[pos_] == ' ' || in_[pos_] == '\t' || in_[pos_] == '\r' || in_[pos_] == '\n')) {
      ++pos_;
    }
  }
  // Leaves pos_ untouched when the terminator is missing.
  bool SkipPast(std::string_view end) {
    const size_t at = in_.find(end, pos_);
    if (at == std::string_view::npos) return false;
    pos_ = at + end.size();
    return true;
  }
  // Declarations, processing instructions, comments and a DOCTYPE before the root.
  void SkipProlog() {
    // The UTF-8 byte order mark is not whitespace to SkipSpace, so it has to go first.
    if (Starts("\xEF\xBB\xBF")) pos_ += 3;
    SkipMisc();
  }
  // An unterminated construct leaves pos_ on its '<'; after the root, Document's end check then
  // rejects the input.
  void SkipMisc() {
    for (;;) {
      SkipSpace();
      if (Starts("<?")) {
        if (!SkipPast("?>")) return;
      } else if (Starts("<!--")) {
        if (!SkipPast("-->")) return;
      } else if (Starts("<!DOCTYPE")) {
        if (!SkipPast(">")) return;
      } else {
        return;
      }
    }
  }

  // Keeps only the part after the last colon, so "s:Body" becomes "Body" and callers need not know
  // which prefix a server picked.
  core::Status Name(std::string* out) {
    const size_t start = pos_;
    while (pos_ < in_.size()) {
      const char c = in_[pos_];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '>' || c == '/' || c == '=') break;
      ++pos_;
    }
    if (pos_ == start) return Fail("缺少元素名");
    std::string_view name = in_.substr(start, pos_ - start);
    const size_t colon = name.rfind(':');
    *out = std::string(colon == std::string_view::npos ? name : name.substr(colon + 1));
    return core::Status::OK();
  }

  // Appends to out rather than replacing it, because an element's text can arrive in several runs.
  core::Status Text(std::string_view raw, std::string* out) const {
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != '&') {
        *out += raw[i];
        continue;
      }
      const size_t semi = raw.find(';', i);
      if (semi == std::string_view::npos) return Fail("实体未结束");
      const std::string_view entity = raw.substr(i + 1, semi - i - 1);
      if (entity == "amp") *out += '&';
      else if (entity == "lt") *out += '<';
      else if (entity == "gt") *out += '>';
      else if (entity == "quot") *out += '"';
      else if (entity == "apos") *out += '\'';
      else if (!entity.empty() && entity[0] == '#') {
        const bool hex = entity.size() > 1 && (entity[1] == 'x' || entity[1] == 'X');
        const std::string digits(entity.substr(hex ? 2 : 1));
        char* end = nullptr;
        const long code = std::strtol(digits.c_str(), &end, hex ? 16 : 10);
        // *end catches trailing junk such as "12x". A number too large for long is clamped by
        // strtol to LONG_MAX, which the upper bound rejects.
        if (digits.empty() || *end != '\0' || code <= 0 || code > 0x10FFFF) return Fail("字符引用无效");
        AppendUTF8(static_cast<unsigned long>(code), out);
      } else {
        return Fail("未知实体");
      }
      // Resumes after the ';', so decoded output is not scanned again: "&amp;lt;" yields the text
      // "&lt;".
      i = semi;
    }
    return core::Status::OK();
  }

  // Picks one to four bytes by code point size. For 0xE9 the lead byte is 0xC0 | 3 = 0xC3 and the
  // second 0x80 | 0x29 = 0xA9.
  static void AppendUTF8(unsigned long c, std::string* out) {
    if (c < 0x80) {
      *out += static_cast<char>(c);
    } else if (c < 0x800) {
      *out += static_cast<char>(0xC0 | (c >> 6));
      *out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      *out += static_cast<char>(0xE0 | (c >> 12));
      *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      *out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      *out += static_cast<char>(0xF0 | (c >> 18));
      *out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      *out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }

  // Expects pos_ on the '<' and, on success, leaves it just after the element's end.
  core::Status Element(XmlElement* element, int depth) {
    // The root has depth 0, so 33 nested levels pass and the 34th fails.
    if (depth > kMaxDepth) return Fail("嵌套过深");
    ++pos_;  // '<'
    KELPO_RETURN_IF_ERROR(Name(&element->name));
    // Attributes are skipped, quoted values included.
    for (;;) {
      if (pos_ >= in_.size()) return Fail("开始标签未结束");
      const char c = in_[pos_];
      // Jumps to the matching quote, since a '>' or "/>" inside a value would otherwise end the
      // tag early.
      if (c == '"' || c == '\'') {
        const size_t close = in_.find(c, pos_ + 1);
        if (close == std::string_view::npos) return Fail("属性值未结束");
        pos_ = close + 1;
      } else if (Starts("/>")) {
        pos_ += 2;
        return core::Status::OK();
      } else if (c == '>') {
        ++pos_;
        break;
      } else {
        ++pos_;
      }
    }
    for (;;) {
      const size_t lt = in_.find('<', pos_);
      if (lt == std::string_view::npos) return Fail("元素 " + element->name + " 未结束");
      // Splits at '<' before decoding, so an "&lt;" in the text cannot be taken for markup. Runs
      // around children are joined: "a<b/>c" gives "ac", whitespace included.
      KELPO_RETURN_IF_ERROR(Text(in_.substr(pos_, lt - pos_), &element->text));
      pos_ = lt;
      if (Starts("</")) {
        pos_ += 2;
        std::string name;
        KELPO_RETURN_IF_ERROR(Name(&name));
        SkipSpace();
        if (name != element->name || !Peek('>')) return Fail("结束标签不匹配：" + name);
        ++pos_;
        return core::Status::OK();
      }
      if (Starts("<!--")) {
        if (!SkipPast("-->")) return Fail("注释未结束");
      } else if (Starts("<![CDATA[")) {
        const size_t start = pos_ + 9;
        if (!SkipPast("]]>")) return Fail("CDATA 未结束");
        // CDATA is copied without entity decoding. pos_ is already past "]]>", hence the 3: for
        // "<![CDATA[a]]>" at 0, start is 9, pos_ is 13 and the length is 1.
        element->text.append(in_.substr(start, pos_ - 3 - start));
      } else if (Starts("<?")) {
        if (!SkipPast("?>")) return Fail("处理指令未结束");
      } else {
        element->children.emplace_back();
        // The pointer to the new child stays valid, as the recursion only grows that child's own
        // vector.
        KELPO_RETURN_IF_ERROR(Element(&element->children.back(), depth + 1));
      }
    }
  }

  std::string_view in_;
  size_t pos_ = 0;
};

// Preorder walk: a match comes before matches nested inside it, and the starting element itself is
// not tested.
void FindInto(const XmlElement& e, std::string_view name, std::vector<const XmlElement*>* out) {
  for (const XmlElement& child : e.children) {
    if (child.name == name) out->push_back(&child);
    FindInto(child, name, out);
  }
}

}  // namespace

// Looks at direct children only; with duplicates the first in document order wins.
const XmlElement* XmlElement::Child(std::string_view n) const {
  for (const XmlElement& child : children) {
    if (child.name == n) return &child;
  }
  return nullptr;
}

// A missing child and an empty one both give ""; use Child to tell them apart.
std::string XmlElement::ChildText(std::string_view n) const {
  const XmlElement* child = Child(n);
  return child ? child->text : "";
}

std::vector<const XmlElement*> XmlElement::Find(std::string_view n) const {
  std::vector<const XmlElement*> out;
  FindInto(*this, n, &out);
  return out;
}

// The result owns its strings, so document may be released afterwards.
core::Result<XmlElement> ParseXml(std::string_view document) { return Reader(document).Document(); }

// Covers the five named entities that Text decodes. Apply it once per value: a second pass turns
// "&amp;" into "&amp;amp;".
std::string XmlEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace kelpo::dnsprovider

#include "backend/internal/dnsprovider/xml.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/parserInternals.h>

#include <cstring>
#include <memory>

namespace kelpo::dnsprovider {
namespace {

// Deeper nesting than any API answer has.
constexpr int kMaxDepth = 32;
// Larger than any answer the API client reads (it stops at 1 MiB).
constexpr size_t kMaxDocumentBytes = 2u << 20;
// A full page of record sets has a few thousand elements.
constexpr size_t kMaxElements = 1u << 16;

core::Status Invalid(const std::string& what) {
  return core::Status::Error("XML 格式无效：" + what, core::ErrorKind::kInvalidArgument);
}

struct ParserDeleter {
  void operator()(xmlParserCtxt* ctxt) const {
    // A document the parser set up on the side (a DOCTYPE makes one) is ours to free.
    if (ctxt->myDoc != nullptr) xmlFreeDoc(ctxt->myDoc);
    xmlFreeParserCtxt(ctxt);
  }
};
using ParserPtr = std::unique_ptr<xmlParserCtxt, ParserDeleter>;

// Builds the element tree from libxml2's SAX events. Anything it refuses
// stops the parser at once, so a hostile document costs no more than its
// size; the first refusal or parse error is kept for the message.
class TreeBuilder {
 public:
  static xmlSAXHandler Handler() {
    xmlSAXHandler h;
    std::memset(&h, 0, sizeof h);
    h.initialized = XML_SAX2_MAGIC;
    h.startElementNs = &StartElement;
    h.endElementNs = &EndElement;
    h.characters = &Characters;
    h.ignorableWhitespace = &Characters;
    h.cdataBlock = &Characters;
    // No getEntity: only the predefined entities resolve. A declaration or a
    // reference to anything else ends the parse, so nothing is expanded.
    h.entityDecl = &EntityDeclared;
    h.unparsedEntityDecl = &UnparsedEntityDeclared;
    h.reference = &EntityReferenced;
    h.serror = &ParseError;
    return h;
  }

  explicit TreeBuilder(xmlParserCtxt* ctxt) : ctxt_(ctxt) {}

  core::Result<XmlElement> Finish() {
    if (!refusal_.empty()) return Invalid(refusal_);
    if (!ctxt_->wellFormed || !done_) return Invalid(error_.empty() ? "文档不完整" : error_);
    return std::move(root_);
  }

 private:
  static TreeBuilder* Of(void* ctx) { return static_cast<TreeBuilder*>(ctx); }

  void Refuse(const std::string& why) {
    if (refusal_.empty()) refusal_ = why;
    xmlStopParser(ctxt_);
  }

  static void StartElement(void* ctx, const xmlChar* localname, const xmlChar*, const xmlChar*, int,
                           const xmlChar**, int, int, const xmlChar**) {
    TreeBuilder* b = Of(ctx);
    if (b->open_.size() > static_cast<size_t>(kMaxDepth)) return b->Refuse("嵌套过深");
    if (++b->elements_ > kMaxElements) return b->Refuse("元素过多");
    XmlElement* element = &b->root_;
    if (!b->open_.empty()) element = &b->open_.back()->children.emplace_back();
    element->name = reinterpret_cast<const char*>(localname);
    b->open_.push_back(element);
  }

  static void EndElement(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) {
    TreeBuilder* b = Of(ctx);
    if (b->open_.empty()) return;
    b->open_.pop_back();
    if (b->open_.empty()) b->done_ = true;
  }

  static void Characters(void* ctx, const xmlChar* text, int len) {
    TreeBuilder* b = Of(ctx);
    if (b->open_.empty() || len <= 0) return;
    b->open_.back()->text.append(reinterpret_cast<const char*>(text), static_cast<size_t>(len));
  }

  static void EntityDeclared(void* ctx, const xmlChar*, int, const xmlChar*, const xmlChar*, xmlChar*) {
    Of(ctx)->Refuse("不接受实体声明");
  }
  static void UnparsedEntityDeclared(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*, const xmlChar*) {
    Of(ctx)->Refuse("不接受实体声明");
  }
  static void EntityReferenced(void* ctx, const xmlChar*) { Of(ctx)->Refuse("未知实体"); }

  static void ParseError(void* ctx, xmlErrorPtr error) {
    TreeBuilder* b = Of(ctx);
    // Only a fatal error fails the document (a namespace error, for one, does not).
    if (error == nullptr || error->level != XML_ERR_FATAL || !b->error_.empty()) return;
    b->error_ = "第 " + std::to_string(error->line) + " 行（错误码 " + std::to_string(error->code) + "）";
  }

  xmlParserCtxt* const ctxt_;
  XmlElement root_;
  std::vector<XmlElement*> open_;  // the elements not yet closed, innermost last
  size_t elements_ = 0;
  bool done_ = false;
  std::string refusal_;
  std::string error_;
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

core::Result<XmlElement> ParseXml(std::string_view document) {
  if (document.size() > kMaxDocumentBytes) return Invalid("文档过大");
  if (document.empty()) return Invalid("缺少根元素");
  xmlInitParser();
  ParserPtr ctxt(xmlCreateMemoryParserCtxt(document.data(), static_cast<int>(document.size())));
  if (ctxt == nullptr) return core::Status::Error("创建 XML 解析器失败");
  // The context frees its handler with xmlFree, so the copy comes from xmlMalloc.
  auto* handler = static_cast<xmlSAXHandler*>(xmlMalloc(sizeof(xmlSAXHandler)));
  if (handler == nullptr) return core::Status::Error("创建 XML 解析器失败");
  *handler = TreeBuilder::Handler();
  xmlFree(ctxt->sax);
  ctxt->sax = handler;
  TreeBuilder builder(ctxt.get());
  ctxt->userData = &builder;
  // No network, no external DTD, no entity substitution (XML_PARSE_NOENT and
  // XML_PARSE_DTDLOAD stay off); errors come to the builder, not stderr.
  xmlCtxtUseOptions(ctxt.get(), XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  xmlParseDocument(ctxt.get());
  return builder.Finish();
}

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
